// Zwift's HTTPS services: signing in with the observer account (OpenID
// Connect password grant), the own profile, the login to the relay with the
// client's AES key, the relay session's renewal and other riders' profiles.
//
// TLS is checked against the system's roots as Node checks it by default;
// there is no way to turn the check off. Redirects are refused. Tokens and
// the password never leave this module except in request bodies and the
// Authorization header: errors carry status codes, never a secret.

import https from 'node:https';
import {
  decodeLoginResponse,
  decodeProfile,
  decodeProfiles,
  decodeRelaySessionRefresh,
  encodeLoginRequest,
} from './messages.mjs';
import { ProtoWriter } from './protobuf.mjs';

export const SIGN_IN_HOST = 'secure.zwift.com';
export const API_HOST = 'us-or-rly101.zwift.com';
const TOKEN_PATH = '/auth/realms/zwift/protocol/openid-connect/token';
const CLIENT_ID = 'Zwift_Mobile_Link';
const PROTOBUF = 'application/x-protobuf-lite';
const REQUEST_TIMEOUT_MS = 15000;
const MAX_BODY_BYTES = 8 * 1024 * 1024;

// The service said no to the account: wrong user name or password, or a
// refresh token it no longer takes.
export class AccessRefused extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'AccessRefused';
    this.status = status;
  }
}

// The service could not be reached or failed (network, time-out, 429, 5xx,
// a redirect, an answer that does not read): worth trying again later.
// `retryAfterMs` is the wait the service asked for, if any.
export class ServiceUnavailable extends Error {
  constructor(message, { status = null, retryAfterMs = null } = {}) {
    super(message);
    this.name = 'ServiceUnavailable';
    this.status = status;
    this.retryAfterMs = retryAfterMs;
  }
}

function retryAfter(header) {
  if (header === undefined) return null;
  const seconds = Number(header);
  if (Number.isFinite(seconds) && seconds >= 0) return Math.min(seconds, 300) * 1000;
  const at = Date.parse(header);
  return Number.isFinite(at) ? Math.max(0, Math.min(at - Date.now(), 300000)) : null;
}

export class ZwiftApi {
  // `endpoint`: { address (null: the host names as they resolve), httpsPort };
  // `credentials`: { username, password }; `signal`: an AbortSignal that
  // cancels every request when the run ends.
  constructor({ endpoint, credentials, signal }) {
    this.endpoint = endpoint;
    this.credentials = credentials;
    this.signal = signal;
    this.token = null;
    this.agent = new https.Agent({ keepAlive: true, maxSockets: 4 });
  }

  close() {
    this.agent.destroy();
  }

  // One HTTPS request. Resolves { status, headers, body } for 2xx; rejects
  // with AccessRefused (401/403 and, for `refusable`, 400) or
  // ServiceUnavailable.
  request(host, method, path, { headers = {}, body = null, refusable = false } = {}) {
    const { address, httpsPort } = this.endpoint;
    const options = {
      host,
      port: httpsPort,
      method,
      path,
      agent: this.agent,
      headers: { ...headers, 'User-Agent': 'VantorRecorder-Engine/1', Connection: 'keep-alive' },
      timeout: REQUEST_TIMEOUT_MS,
      signal: this.signal,
      // Said outright, so that not even NODE_TLS_REJECT_UNAUTHORIZED=0 in
      // the environment turns the certificate check off.
      rejectUnauthorized: true,
    };
    if (address !== null) {
      // Every Zwift host name leads to the one address; the certificate is
      // still checked against the host name.
      options.lookup = (hostname, opts, callback) => {
        const family = address.includes(':') ? 6 : 4;
        if (opts?.all) callback(null, [{ address, family }]);
        else callback(null, address, family);
      };
    }
    if (body !== null) options.headers['Content-Length'] = body.length;
    return new Promise((resolve, reject) => {
      const req = https.request(options, (res) => {
        const chunks = [];
        let size = 0;
        res.on('data', (c) => {
          size += c.length;
          if (size > MAX_BODY_BYTES) req.destroy(new ServiceUnavailable(`${host} answered too much`));
          else chunks.push(c);
        });
        res.on('error', (e) => reject(new ServiceUnavailable(`${host}: ${e.code ?? e.message}`)));
        res.on('end', () => {
          const status = res.statusCode;
          const result = { status, headers: res.headers, body: Buffer.concat(chunks) };
          if (status >= 200 && status < 300) resolve(result);
          else if (status === 401 || status === 403 || (refusable && status === 400)) {
            reject(new AccessRefused(`${host} svarade ${status}`, status));
          } else if (status >= 300 && status < 400) {
            reject(new ServiceUnavailable(`${host} svarade med en omdirigering (${status}), som inte följs`, { status }));
          } else if (status === 429 || status >= 500) {
            reject(new ServiceUnavailable(`${host} svarade ${status}`, { status, retryAfterMs: retryAfter(res.headers['retry-after']) }));
          } else {
            reject(new ServiceUnavailable(`${host} svarade ${status}`, { status }));
          }
        });
      });
      req.on('timeout', () => req.destroy(new ServiceUnavailable(`${host} svarade inte i tid`)));
      req.on('error', (e) => {
        if (e instanceof ServiceUnavailable || e instanceof AccessRefused) reject(e);
        else if (e.name === 'AbortError') reject(new ServiceUnavailable('avbruten'));
        else reject(new ServiceUnavailable(`${host} gick inte att nå (${e.code ?? e.message})`));
      });
      req.end(body ?? undefined);
    });
  }

  async tokenRequest(fields) {
    const body = Buffer.from(new URLSearchParams({ client_id: CLIENT_ID, ...fields }).toString(), 'utf8');
    const res = await this.request(SIGN_IN_HOST, 'POST', TOKEN_PATH, {
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
      body,
      refusable: true,
    });
    let answer;
    try {
      answer = JSON.parse(res.body.toString('utf8'));
    } catch {
      throw new ServiceUnavailable(`${SIGN_IN_HOST} gav ett oläsbart svar`);
    }
    if (typeof answer?.access_token !== 'string' || answer.access_token === '') {
      throw new ServiceUnavailable(`${SIGN_IN_HOST} gav ingen åtkomstnyckel`);
    }
    const expiresIn = Number(answer.expires_in);
    this.token = {
      access: answer.access_token,
      refresh: typeof answer.refresh_token === 'string' ? answer.refresh_token : null,
      // Seconds the access token lives; unknown counts as five minutes.
      expiresInMs: (Number.isFinite(expiresIn) && expiresIn > 0 ? expiresIn : 300) * 1000,
      obtainedAt: Date.now(),
    };
    return this.token;
  }

  // Signs in with the password; AccessRefused when the account is refused.
  signIn() {
    return this.tokenRequest({
      grant_type: 'password',
      username: this.credentials.username,
      password: this.credentials.password,
    });
  }

  // A fresh access token from the refresh token (or the password when there
  // is none, or the service no longer takes it).
  async refresh() {
    if (this.token?.refresh) {
      try {
        return await this.tokenRequest({ grant_type: 'refresh_token', refresh_token: this.token.refresh });
      } catch (e) {
        if (!(e instanceof AccessRefused)) throw e;
      }
    }
    return this.signIn();
  }

  // An API call with the access token; one 401 gets a fresh token and a
  // second try.
  async api(method, path, { body = null, accept = PROTOBUF } = {}) {
    const call = () => {
      const headers = { Authorization: `Bearer ${this.token.access}`, Accept: accept };
      if (body !== null) headers['Content-Type'] = PROTOBUF;
      return this.request(API_HOST, method, path, { headers, body });
    };
    try {
      return await call();
    } catch (e) {
      if (!(e instanceof AccessRefused)) throw e;
      await this.refresh();
      return call();
    }
  }

  async profileMe() {
    const res = await this.api('GET', '/api/profiles/me');
    const profile = this.decode(decodeProfile, res.body, 'profilen');
    if (typeof profile.id !== 'number' || profile.id <= 0) throw new ServiceUnavailable('profilen saknar spelar-ID');
    return profile;
  }

  // Logs in to the relay with `key` (16 bytes). Returns the LoginResponse.
  async relayLogin(key) {
    const res = await this.api('POST', '/api/users/login', { body: encodeLoginRequest(key) });
    const answer = this.decode(decodeLoginResponse, res.body, 'reläinloggningen');
    if (typeof answer.relaySessionId !== 'number') throw new ServiceUnavailable('reläinloggningen saknar sessions-ID');
    return answer;
  }

  async relayRefresh(relaySessionId) {
    const res = await this.api('POST', '/relay/session/refresh', {
      body: new ProtoWriter().varint(1, relaySessionId).finish(),
    });
    return this.decode(decodeRelaySessionRefresh, res.body, 'reläförnyelsen');
  }

  // Profiles of `ids` (one request for all of them).
  async profiles(ids) {
    const query = ids.map((id) => `id=${encodeURIComponent(String(id))}`).join('&');
    const res = await this.api('GET', `/api/profiles?${query}`);
    return this.decode(decodeProfiles, res.body, 'profilerna');
  }

  decode(decoder, body, what) {
    try {
      return decoder(body);
    } catch (e) {
      if (e.name === 'DecodeError') throw new ServiceUnavailable(`${what} gick inte att läsa`);
      throw e;
    }
  }
}
