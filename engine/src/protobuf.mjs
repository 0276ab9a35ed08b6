// The protobuf wire format, as far as the engine needs it: reading any
// message into its fields (known or not) and writing the few messages the
// engine sends.
//
// Our own small codec rather than a library: the engine speaks a handful of
// messages whose field numbers it must be free to read defensively (a field
// that arrives with another wire type than expected, or a number nobody has
// named yet, is kept as it came instead of failing the whole message), and
// it keeps every unnamed field by its number in the capture. A codec this
// size is easier to read whole than a dependency with its own code
// generator, and the engine stays free of anything to install.

export const WIRE = Object.freeze({ VARINT: 0, FIXED64: 1, BYTES: 2, FIXED32: 5 });

// A message that cannot be read: cut short, a malformed varint, a wire type
// the format does not have.
export class DecodeError extends Error {
  constructor(message) {
    super(message);
    this.name = 'DecodeError';
  }
}

const TWO_32 = 4294967296;

// One field as read from the wire: `field` number, `wire` type and
// `value`: for a varint a non-negative Number when exact (below 2^53),
// otherwise a BigInt of the unsigned 64-bit value; for fixed32 and fixed64
// the raw bytes (a Buffer of 4 or 8); for length-delimited the Buffer of
// its bytes (a view into the message, not a copy).
export function readFields(buf) {
  const fields = [];
  let i = 0;
  const n = buf.length;
  while (i < n) {
    // The key: field number and wire type.
    let key = 0;
    let shift = 0;
    let b;
    do {
      if (i >= n) throw new DecodeError('cut short in a field key');
      if (shift > 28) throw new DecodeError('field key too long');
      b = buf[i++];
      key += (b & 0x7f) * 2 ** shift;
      shift += 7;
    } while (b & 0x80);
    const field = Math.floor(key / 8);
    const wire = key % 8;
    if (field === 0) throw new DecodeError('field number 0');
    let value;
    if (wire === WIRE.VARINT) {
      let lo = 0;
      let hi = 0;
      let k = 0;
      for (;;) {
        if (i >= n) throw new DecodeError('cut short in a varint');
        if (k >= 10) throw new DecodeError('varint too long');
        b = buf[i++];
        if (k < 4) lo += (b & 0x7f) * 2 ** (7 * k);
        else if (k === 4) {
          lo += (b & 0x0f) * 2 ** 28;
          hi += (b & 0x70) >> 4;
        } else hi += (b & 0x7f) * 2 ** (7 * k - 32);
        k++;
        if (!(b & 0x80)) break;
      }
      // hi may exceed 32 bits on a malformed tenth byte; keep the low 64.
      hi %= TWO_32;
      value = hi < 0x200000 ? hi * TWO_32 + lo : (BigInt(hi) << 32n) | BigInt(lo);
    } else if (wire === WIRE.FIXED64) {
      if (i + 8 > n) throw new DecodeError('cut short in a fixed64');
      value = buf.subarray(i, i + 8);
      i += 8;
    } else if (wire === WIRE.FIXED32) {
      if (i + 4 > n) throw new DecodeError('cut short in a fixed32');
      value = buf.subarray(i, i + 4);
      i += 4;
    } else if (wire === WIRE.BYTES) {
      let len = 0;
      shift = 0;
      do {
        if (i >= n) throw new DecodeError('cut short in a length');
        if (shift > 28) throw new DecodeError('length too long');
        b = buf[i++];
        len += (b & 0x7f) * 2 ** shift;
        shift += 7;
      } while (b & 0x80);
      if (i + len > n) throw new DecodeError('cut short in a length-delimited field');
      value = buf.subarray(i, i + len);
      i += len;
    } else {
      throw new DecodeError(`wire type ${wire} is not supported`);
    }
    fields.push({ field, wire, value });
  }
  return fields;
}

// ---- scalar conversions of a read varint ------------------------------------

function asBig(v) {
  return typeof v === 'bigint' ? v : BigInt(v);
}

// A signed 64-bit value: a Number when exact, otherwise its decimal text.
export function toInt64(v) {
  if (typeof v === 'number') return v;
  const s = BigInt.asIntN(64, v);
  return s >= BigInt(Number.MIN_SAFE_INTEGER) && s <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(s) : s.toString();
}

// An unsigned 64-bit value: a Number when exact, otherwise its decimal text.
export function toUint64(v) {
  return typeof v === 'number' ? v : v.toString();
}

export function toInt32(v) {
  const lo = typeof v === 'number' ? v % TWO_32 : Number(asBig(v) & 0xffffffffn);
  return lo | 0;
}

export function toUint32(v) {
  const lo = typeof v === 'number' ? v % TWO_32 : Number(asBig(v) & 0xffffffffn);
  return lo >>> 0;
}

export function toBool(v) {
  return typeof v === 'number' ? v !== 0 : v !== 0n;
}

// Reads a field's value as `type`; undefined when the wire type does not
// fit the type (the caller keeps such a field as unknown).
export function convert(type, wire, value) {
  switch (type) {
    case 'int64':
      return wire === WIRE.VARINT ? toInt64(value) : undefined;
    case 'uint64':
      return wire === WIRE.VARINT ? toUint64(value) : undefined;
    case 'int32':
      return wire === WIRE.VARINT ? toInt32(value) : undefined;
    case 'uint32':
      return wire === WIRE.VARINT ? toUint32(value) : undefined;
    case 'bool':
      return wire === WIRE.VARINT ? toBool(value) : undefined;
    case 'float':
      return wire === WIRE.FIXED32 ? value.readFloatLE(0) : undefined;
    case 'double':
      return wire === WIRE.FIXED64 ? value.readDoubleLE(0) : undefined;
    case 'string':
      return wire === WIRE.BYTES ? value.toString('utf8') : undefined;
    case 'bytes':
      return wire === WIRE.BYTES ? Buffer.from(value) : undefined;
    default:
      throw new TypeError(`unknown field type ${type}`);
  }
}

// A field nobody named, in a form that JSON keeps without loss: varints as
// their unsigned value (a Number when exact, else decimal text), fixed32
// and fixed64 and length-delimited fields as lower-case hexadecimal of
// their bytes, each tagged with its wire type.
export function unknownValue(wire, value) {
  if (wire === WIRE.VARINT) return { varint: toUint64(value) };
  if (wire === WIRE.FIXED32) return { fixed32: value.toString('hex') };
  if (wire === WIRE.FIXED64) return { fixed64: value.toString('hex') };
  return { bytes: value.toString('hex') };
}

// ---- schemas --------------------------------------------------------------

// A message schema maps field numbers to [name, type, options]: `type` a
// scalar type above or another schema (a nested message); options
// { repeated: true } collect every occurrence in an array.
//
// Decodes `buf` by `schema` into an object of the named members (absent
// fields absent) and, when any field was not named or did not fit its
// type, `unknownFields`: { "<number>": [ unknownValue, … ] }.
// Throws DecodeError on a malformed message (nested ones included).
export function decodeMessage(schema, buf) {
  const out = {};
  let unknown = null;
  for (const { field, wire, value } of readFields(buf)) {
    const known = schema[field];
    let decoded;
    if (known !== undefined) {
      const type = known[1];
      if (typeof type === 'object') decoded = wire === WIRE.BYTES ? decodeMessage(type, value) : undefined;
      else decoded = convert(type, wire, value);
    }
    if (decoded === undefined) {
      unknown ??= {};
      (unknown[field] ??= []).push(unknownValue(wire, value));
      continue;
    }
    const name = known[0];
    if (known[2]?.repeated) (out[name] ??= []).push(decoded);
    else out[name] = decoded;
  }
  if (unknown !== null) out.unknownFields = unknown;
  return out;
}

// ---- writing ----------------------------------------------------------------

// Builds a message. Fields are written in the order they are added; a
// value of undefined or null is left out (a zero is written).
export class ProtoWriter {
  constructor() {
    this.parts = [];
    this.length = 0;
  }

  push(bytes) {
    this.parts.push(bytes);
    this.length += bytes.length;
  }

  key(field, wire) {
    this.rawVarint(field * 8 + wire);
  }

  rawVarint(v) {
    let big = typeof v === 'bigint' ? BigInt.asUintN(64, v) : null;
    if (big === null) {
      if (!Number.isInteger(v)) throw new TypeError(`not an integer: ${v}`);
      if (v < 0) big = BigInt.asUintN(64, BigInt(v));
      else if (v > Number.MAX_SAFE_INTEGER) big = BigInt(v);
    }
    const bytes = [];
    if (big === null) {
      while (v >= 0x80) {
        bytes.push((v % 128) | 0x80);
        v = Math.floor(v / 128);
      }
      bytes.push(v);
    } else {
      while (big >= 0x80n) {
        bytes.push(Number(big & 0x7fn) | 0x80);
        big >>= 7n;
      }
      bytes.push(Number(big));
    }
    this.push(Buffer.from(bytes));
  }

  // int32, int64, uint32, uint64 and enums: a negative value takes ten bytes.
  varint(field, v) {
    if (v === undefined || v === null) return this;
    this.key(field, WIRE.VARINT);
    this.rawVarint(typeof v === 'string' ? BigInt(v) : v);
    return this;
  }

  bool(field, v) {
    if (v === undefined || v === null) return this;
    this.key(field, WIRE.VARINT);
    this.rawVarint(v ? 1 : 0);
    return this;
  }

  float(field, v) {
    if (v === undefined || v === null) return this;
    this.key(field, WIRE.FIXED32);
    const b = Buffer.alloc(4);
    b.writeFloatLE(v, 0);
    this.push(b);
    return this;
  }

  bytes(field, v) {
    if (v === undefined || v === null) return this;
    const b = typeof v === 'string' ? Buffer.from(v, 'utf8') : v;
    this.key(field, WIRE.BYTES);
    this.rawVarint(b.length);
    this.push(b);
    return this;
  }

  message(field, writer) {
    if (writer === undefined || writer === null) return this;
    return this.bytes(field, writer.finish());
  }

  finish() {
    return Buffer.concat(this.parts, this.length);
  }
}
