// The protobuf wire format, as much of it as the stand-in needs: a writer
// for the messages it sends and a reader that splits a message into its
// fields (by number, in their order) for the messages it receives.

const WIRE_VARINT = 0;
const WIRE_FIXED64 = 1;
const WIRE_BYTES = 2;
const WIRE_FIXED32 = 5;

// Builds one message. Values of the integer kinds may be numbers or
// BigInts; negative int32/int64 values take ten bytes, as protobuf writes
// them.
export class Writer {
  constructor() {
    this.parts = [];
    this.length = 0;
  }

  push(buf) {
    this.parts.push(buf);
    this.length += buf.length;
    return this;
  }

  key(field, wire) {
    return this.rawVarint(BigInt(field) * 8n + BigInt(wire));
  }

  rawVarint(v) {
    let n = BigInt.asUintN(64, BigInt(v));
    const bytes = [];
    while (n >= 0x80n) {
      bytes.push(Number(n & 0x7fn) | 0x80);
      n >>= 7n;
    }
    bytes.push(Number(n));
    return this.push(Buffer.from(bytes));
  }

  varint(field, v) {
    return this.key(field, WIRE_VARINT).rawVarint(v);
  }

  bool(field, v) {
    return this.varint(field, v ? 1 : 0);
  }

  float(field, v) {
    const b = Buffer.alloc(4);
    b.writeFloatLE(v);
    return this.key(field, WIRE_FIXED32).push(b);
  }

  fixed32(field, v) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(v >>> 0);
    return this.key(field, WIRE_FIXED32).push(b);
  }

  fixed64(field, v) {
    const b = Buffer.alloc(8);
    b.writeBigUInt64LE(BigInt.asUintN(64, BigInt(v)));
    return this.key(field, WIRE_FIXED64).push(b);
  }

  bytes(field, buf) {
    return this.key(field, WIRE_BYTES).rawVarint(buf.length).push(buf);
  }

  string(field, text) {
    return this.bytes(field, Buffer.from(text, 'utf8'));
  }

  message(field, writer) {
    return this.bytes(field, writer.finish());
  }

  finish() {
    return Buffer.concat(this.parts, this.length);
  }
}

export class WireError extends Error {
  constructor(message) {
    super(message);
    this.name = 'WireError';
  }
}

function readVarint(buf, pos) {
  let v = 0n;
  let shift = 0n;
  for (let i = 0; i < 10; i++) {
    if (pos >= buf.length) throw new WireError('varint runs past the end');
    const b = buf[pos++];
    v |= BigInt(b & 0x7f) << shift;
    if ((b & 0x80) === 0) return [BigInt.asUintN(64, v), pos];
    shift += 7n;
  }
  throw new WireError('varint longer than ten bytes');
}

// The fields of one message: [{ field, wire, value }], `value` a BigInt
// (varint, unsigned 64-bit), a Buffer of 4 or 8 bytes (fixed32/fixed64) or
// a Buffer (length-delimited). Throws WireError on a malformed message.
export function readFields(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    let key;
    [key, pos] = readVarint(buf, pos);
    const field = Number(key >> 3n);
    const wire = Number(key & 7n);
    if (field === 0) throw new WireError('field number 0');
    let value;
    if (wire === WIRE_VARINT) {
      [value, pos] = readVarint(buf, pos);
    } else if (wire === WIRE_FIXED64 || wire === WIRE_FIXED32) {
      const n = wire === WIRE_FIXED64 ? 8 : 4;
      if (pos + n > buf.length) throw new WireError('fixed field runs past the end');
      value = buf.subarray(pos, pos + n);
      pos += n;
    } else if (wire === WIRE_BYTES) {
      let len;
      [len, pos] = readVarint(buf, pos);
      if (len > BigInt(buf.length - pos)) throw new WireError('length-delimited field runs past the end');
      value = buf.subarray(pos, pos + Number(len));
      pos += Number(len);
    } else {
      throw new WireError(`wire type ${wire}`);
    }
    out.push({ field, wire, value });
  }
  return out;
}

// Conversions of a varint field's value.
export const asUint = (v) => Number(v);
export const asInt64 = (v) => Number(BigInt.asIntN(64, v));
export const asInt32 = (v) => Number(BigInt.asIntN(32, v));
export const asUint32 = (v) => Number(BigInt.asUintN(32, v));

// The last value of each field number (the protobuf rule for a singular
// field) as a Map, and the repeated ones as lists under `all(field)`.
export function fieldMap(buf) {
  const fields = readFields(buf);
  const last = new Map();
  for (const f of fields) last.set(f.field, f);
  return {
    fields,
    has: (n) => last.has(n),
    get: (n) => last.get(n)?.value,
    all: (n) => fields.filter((f) => f.field === n).map((f) => f.value),
  };
}
