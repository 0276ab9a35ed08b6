/*
 * Holds the SQL text that sets up a recording database: connection and file settings first, then
 * tables, then indexes. Rows in recording_sessions are the root, and the data tables point back to
 * them through session_id. Raw events keep the received text, and both race_samples and
 * event_schemas refer to a raw event by id, so a derived row can be traced to its source. With
 * foreign keys on, a writer must insert the session first, then the raw event, then the rows that
 * cite it. The unique keys allow one row per sequence number, per schema fingerprint and per rider
 * and time bucket within a session.
 */
#include "recording/storage.h"

namespace vantor::recording {

// Run this outside a transaction: inside one, SQLite ignores the foreign_keys setting and refuses
// the switch to WAL. WAL mode and user_version are stored in the database file, but foreign_keys
// and synchronous last only for the connection that sets them. IF NOT EXISTS lets the text run
// again on a filled database, yet it also means that a column added here does not reach a table
// that already exists. A state_age_ms of -1 is rejected and 0 is accepted, while gap_age_ms and
// group_age_ms may also be NULL. Each INTEGER PRIMARY KEY is the rowid, so the last insert rowid
// gives the new id.
const std::string_view SCHEMA_SQL = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA user_version = 1;

CREATE TABLE IF NOT EXISTS schema_info (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS recording_sessions (
    id INTEGER PRIMARY KEY,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    label TEXT,
    websocket_url TEXT NOT NULL,
    sample_hz REAL NOT NULL,
    status TEXT NOT NULL,
    recorder_version TEXT NOT NULL,
    python_version TEXT NOT NULL,
    recording_format_version INTEGER NOT NULL,
    adapter_protocol_revision TEXT NOT NULL,
    verified_upstream_commit TEXT NOT NULL,
    config_json TEXT NOT NULL,
    subscriptions_json TEXT NOT NULL,
    sauce_version TEXT,
    sauce_version_source TEXT,
    metadata_error TEXT,
    raw_event_count INTEGER NOT NULL DEFAULT 0,
    sample_count INTEGER NOT NULL DEFAULT 0,
    internal_drop_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS protocol_metadata (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES recording_sessions(id),
    captured_at TEXT NOT NULL,
    kind TEXT NOT NULL,
    url TEXT,
    http_status INTEGER,
    content_type TEXT,
    raw_text TEXT,
    error TEXT
);

CREATE TABLE IF NOT EXISTS raw_events (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES recording_sessions(id),
    sequence_no INTEGER NOT NULL,
    received_at TEXT NOT NULL,
    monotonic_ns INTEGER NOT NULL,
    transport TEXT NOT NULL,
    source TEXT,
    event TEXT,
    subscription_id TEXT,
    message_type TEXT,
    success INTEGER,
    raw_text TEXT NOT NULL,
    parse_error TEXT,
    UNIQUE(session_id, sequence_no)
);

CREATE TABLE IF NOT EXISTS event_schemas (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES recording_sessions(id),
    source TEXT NOT NULL,
    event TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    canonical_shape_json TEXT NOT NULL,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    observation_count INTEGER NOT NULL,
    example_raw_event_id INTEGER NOT NULL REFERENCES raw_events(id),
    UNIQUE(session_id, source, event, fingerprint)
);

CREATE TABLE IF NOT EXISTS connection_events (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES recording_sessions(id),
    occurred_at TEXT NOT NULL,
    kind TEXT NOT NULL,
    attempt INTEGER,
    detail TEXT,
    gap_started_at TEXT,
    gap_ended_at TEXT
);

CREATE TABLE IF NOT EXISTS riders (
    session_id INTEGER NOT NULL REFERENCES recording_sessions(id),
    rider_id INTEGER NOT NULL,
    first_seen_at TEXT NOT NULL,
    last_seen_at TEXT NOT NULL,
    name TEXT,
    weight_kg REAL,
    raw_profile_json TEXT,
    profile_source_timestamp TEXT,
    PRIMARY KEY(session_id, rider_id)
);

CREATE TABLE IF NOT EXISTS race_samples (
    id INTEGER PRIMARY KEY,
    session_id INTEGER NOT NULL REFERENCES recording_sessions(id),
    rider_id INTEGER NOT NULL,
    bucket_timestamp TEXT NOT NULL,
    state_source_timestamp TEXT NOT NULL,
    state_age_ms INTEGER NOT NULL CHECK(state_age_ms >= 0),
    raw_event_id INTEGER NOT NULL REFERENCES raw_events(id),
    world_time_ms INTEGER,
    power_w INTEGER,
    heart_rate_bpm INTEGER,
    speed_kph REAL,
    distance_m REAL,
    event_distance_m REAL,
    route_distance_m REAL,
    altitude_m REAL,
    grade REAL,
    road_id INTEGER,
    road_time INTEGER,
    road_completion INTEGER,
    lane_position INTEGER,
    draft_w INTEGER,
    gap_seconds REAL,
    gap_distance_m REAL,
    gap_source_timestamp TEXT,
    gap_age_ms INTEGER CHECK(gap_age_ms IS NULL OR gap_age_ms >= 0),
    group_source_timestamp TEXT,
    group_age_ms INTEGER CHECK(group_age_ms IS NULL OR group_age_ms >= 0),
    group_index INTEGER,
    event_position INTEGER,
    event_subgroup_id INTEGER,
    UNIQUE(session_id, rider_id, bucket_timestamp)
);

CREATE INDEX IF NOT EXISTS idx_raw_events_session_event
    ON raw_events(session_id, event, received_at);
CREATE INDEX IF NOT EXISTS idx_samples_session_time
    ON race_samples(session_id, bucket_timestamp, rider_id);
CREATE INDEX IF NOT EXISTS idx_samples_session_rider
    ON race_samples(session_id, rider_id, bucket_timestamp);
CREATE INDEX IF NOT EXISTS idx_connections_session_time
    ON connection_events(session_id, occurred_at);
)sql";

}  // namespace vantor::recording
