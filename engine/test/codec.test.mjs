// The relay's sealing and the message codec against known answers: packets
// sealed by an independent AES-GCM implementation, with their plaintexts.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { decodeServerToClient, encodeClientToServer, watcherState } from '../src/messages.mjs';
import { DecodeError, decodeMessage, ProtoWriter, readFields } from '../src/protobuf.mjs';
import { CHANNEL, open, readHeader, seal, SealError } from '../src/relay_packet.mjs';
import { Random } from '../src/random.mjs';
import { decodePlayerState } from '../src/state_layout.mjs';

const KEY = Buffer.from('000102030405060708090a0b0c0d0e0f', 'hex');
const hex = (s) => Buffer.from(s.replace(/\s+/g, ''), 'hex');

const UDP_TO_SERVER = {
  plaintext: hex(`01080110e90718818ff9819a0b20003a1308e90710818ff9819a0b2000b80101
                  e001d20f50006000`),
  packet: hex(`070000002a04d2000000009164147747aa793c518f65ae2ebe9630092b906329
               f3a1242610eece1a98645ca7e638bedd3a5dc210e0c57c`),
};
const UDP_TO_CLIENT = {
  plaintext: hex(`080110e90718b093f9819a0b2005424708d20f10cc92f9819a0b18b96030a0f6
                  a71348e0c65b589701609f02782a8001880e9801848018a001800acd0100509a
                  44d50100004942dd0100409cc6e001d20fe801e1ee9e02`),
  packet: hex(`0100000005acabbe42003f544290a95ac9b6e581c3fe17a9abd8bbbe8e19b944
               6c7184afadbfbb27568e40c2ad04d3096fd45c413fa1aa1d823cfd1092d63ebb
               4aad053a71d9337e2cd0c7cd83f53db164e810901144418ad0a2097ee6a70fe5`),
};
const TCP_HELLO = {
  plaintext: hex('0100080110e90718818ff9819a0b20003a0308e907500060006800'),
  packet: hex(`060000002a03091886cbf684ddd57e7e61e3ace348a69cd290407a8c567c7a5b
               22056c6d85e7`),
};
const WORLD_TIME = 384940525441;

describe('sealing', () => {
  test('seals the three known packets byte for byte', () => {
    const cases = [
      [UDP_TO_SERVER, CHANNEL.UDP_TO_SERVER, { connectionId: 1234, sequence: 0, relaySessionId: 42, sendConnectionId: true, sendSequence: true }],
      [UDP_TO_CLIENT, CHANNEL.UDP_TO_CLIENT, { connectionId: 1234, sequence: 5, sendSequence: true }],
      [TCP_HELLO, CHANNEL.TCP_TO_SERVER, { connectionId: 777, sequence: 0, relaySessionId: 42, sendConnectionId: true }],
    ];
    for (const [known, channel, header] of cases) {
      assert.equal(seal(KEY, channel, header, known.plaintext).toString('hex'), known.packet.toString('hex'));
    }
  });

  test('opens them, taking the IV from the header or from what the receiver knows', () => {
    const server = open(KEY, CHANNEL.UDP_TO_CLIENT, UDP_TO_CLIENT.packet, { connectionId: 1234, sequence: 99 });
    assert.deepEqual(server.plaintext, UDP_TO_CLIENT.plaintext);
    assert.equal(server.header.sequence, 5);
    const hello = open(KEY, CHANNEL.TCP_TO_SERVER, TCP_HELLO.packet, { sequence: 0 });
    assert.deepEqual(hello.plaintext, TCP_HELLO.plaintext);
    assert.deepEqual([hello.header.relaySessionId, hello.header.connectionId], [42, 777]);
  });

  test('a changed bit anywhere, a wrong key, channel or sequence fails the tag', () => {
    const p = UDP_TO_CLIENT.packet;
    for (const at of [0, 3, 5, 20, p.length - 5, p.length - 1]) {
      const bad = Buffer.from(p);
      bad[at] ^= at === 0 ? 0x02 : 0x10;
      assert.throws(() => open(KEY, CHANNEL.UDP_TO_CLIENT, bad, { connectionId: 1234, sequence: 5 }), SealError, `byte ${at}`);
    }
    const wrongKey = Buffer.from(KEY);
    wrongKey[15] ^= 1;
    assert.throws(() => open(wrongKey, CHANNEL.UDP_TO_CLIENT, p, { connectionId: 1234 }), SealError);
    assert.throws(() => open(KEY, CHANNEL.TCP_TO_CLIENT, p, { connectionId: 1234 }), SealError);
    assert.throws(() => open(KEY, CHANNEL.UDP_TO_CLIENT, p, { connectionId: 1235 }), SealError);
  });

  test('short packets and unknown flags are refused before any decryption', () => {
    for (const bytes of ['', '01', '0100000005', '07000000', 'f0000000000000', '010000000500']) {
      assert.throws(() => readHeader(hex(bytes)), SealError, bytes);
    }
  });
});

describe('messages', () => {
  test('the watcher packet and the TCP hello encode exactly as the known plaintexts', () => {
    const udp = encodeClientToServer({
      playerId: 1001,
      worldTime: WORLD_TIME,
      seqno: 0,
      state: watcherState({ playerId: 1001, worldTime: WORLD_TIME, watching: 2002 }),
    });
    assert.equal(Buffer.concat([Buffer.from([1]), udp]).toString('hex'), UDP_TO_SERVER.plaintext.toString('hex'));
    const hello = encodeClientToServer({
      playerId: 1001,
      worldTime: WORLD_TIME,
      seqno: 0,
      state: watcherState({ playerId: 1001 }),
      largWaTime: 0,
    });
    assert.equal(Buffer.concat([Buffer.from([1, 0]), hello]).toString('hex'), TCP_HELLO.plaintext.toString('hex'));
  });

  test('the known server answer decodes to the named fields in the capture units', () => {
    const msg = decodeServerToClient(UDP_TO_CLIENT.plaintext);
    assert.deepEqual([msg.serverRealm, msg.playerId, msg.worldTime, msg.seqno, msg.badStates], [1, 1001, 384940526000, 5, 0]);
    assert.deepEqual(msg.states, [
      {
        athleteId: 2002,
        worldTime: 384940525900,
        distance: 12345,
        speed: 40.5,
        cadence: 90,
        heartrate: 151,
        power: 287,
        climbing: 42,
        time: 1800000,
        f19: 393220,
        courseId: 6,
        reverse: false,
        aux3: 1280,
        roadId: 5,
        x: 1234.5,
        y: 50.25,
        z: -20000,
        watchingAthleteId: 2002,
        eventSubgroupId: 4700001,
      },
    ]);
  });

  test('states in field 28 decode like those in field 8; unknown fields are kept by number', () => {
    const state = new ProtoWriter().varint(1, 77).varint(2, 5000).varint(12, 250).varint(77, 9).float(78, 1.5).bytes(79, 'ab').finish();
    const msg = decodeServerToClient(new ProtoWriter().varint(1, 1).bytes(28, state).bytes(28, state).varint(99, 3).finish());
    assert.equal(msg.states.length, 2);
    assert.deepEqual(msg.states[0], {
      athleteId: 77,
      worldTime: 5000,
      power: 250,
      unknownFields: { 77: [{ varint: 9 }], 78: [{ fixed32: '0000c03f' }], 79: [{ bytes: '6162' }] },
    });
    assert.deepEqual(msg.unknownFields, { 99: [{ varint: 3 }] });
    assert.equal(msg.stateField, 28);
  });

  test('a known field with an unexpected wire type is kept as unknown rather than misread', () => {
    const state = new ProtoWriter().varint(1, 5).bytes(12, 'x').varint(25, 3).finish();
    assert.deepEqual(decodePlayerState(state), { athleteId: 5, unknownFields: { 12: [{ bytes: '78' }], 25: [{ varint: 3 }] } });
  });

  test('signed and wide values: negative int32 and int64, uint64 beyond 2^53, the sport names', () => {
    const state = new ProtoWriter()
      .varint(1, 9)
      .varint(3, -5)
      .varint(13, -123456789012)
      .varint(22, '18446744073709551615')
      .varint(31, 1)
      .finish();
    const s = decodePlayerState(state);
    assert.deepEqual([s.distance, s.heading, s.customizationId, s.sport], [-5, -123456789012, -1, 'running']);
    const unknownSport = decodePlayerState(new ProtoWriter().varint(1, 9).varint(31, 7).finish());
    assert.equal(unknownSport.sport, 7);
    const wide = decodeMessage({}, new ProtoWriter().varint(5, 2n ** 60n + 1n).finish());
    assert.deepEqual(wide.unknownFields, { 5: [{ varint: '1152921504606846977' }] });
  });

  test('malformed messages are DecodeErrors: cut short, bad wire type, endless varint, field 0, state without id', () => {
    for (const bytes of ['08', '0a05010203', '0b', '08ffffffffffffffffffff01', '00', '1a', '0d0102']) {
      assert.throws(() => readFields(hex(bytes)), DecodeError, bytes);
    }
    assert.throws(() => decodePlayerState(new ProtoWriter().varint(2, 5).finish()), DecodeError);
    // A bad state costs only itself.
    const good = new ProtoWriter().varint(1, 3).finish();
    const msg = decodeServerToClient(new ProtoWriter().bytes(8, hex('0801ff')).bytes(8, good).finish());
    assert.deepEqual([msg.states.length, msg.badStates], [1, 1]);
  });

  test('random and mutated messages give states or a DecodeError, never another error', () => {
    const rng = new Random(20270103);
    const base = UDP_TO_CLIENT.plaintext;
    let decoded = 0;
    for (let round = 0; round < 20000; round++) {
      let bytes;
      if (round % 4 === 0) {
        bytes = Buffer.alloc(rng.int(0, 80));
        for (let i = 0; i < bytes.length; i++) bytes[i] = rng.int(0, 256);
      } else {
        bytes = Buffer.from(base.subarray(0, round % 4 === 1 ? rng.int(0, base.length + 1) : base.length));
        for (let k = rng.int(1, 4); k > 0 && bytes.length > 0; k--) bytes[rng.int(0, bytes.length)] = rng.int(0, 256);
      }
      try {
        const msg = decodeServerToClient(bytes);
        for (const s of msg.states) assert.ok(Number.isSafeInteger(s.athleteId));
        JSON.stringify(msg.states);
        decoded++;
      } catch (e) {
        if (!(e instanceof DecodeError)) throw new Error(`${bytes.toString('hex')}: ${e.stack}`);
      }
    }
    assert.ok(decoded > 1000, `only ${decoded} decoded`);
  });
});
