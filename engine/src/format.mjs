// Number texts: the fast fixed-point text of the states records, and the
// seconds and megabytes of the lines for the user.
//
// The fixed-point text: Number#toFixed is slow when called a dozen times for
// every rider state. It gives the digits of toFixed for the magnitudes used
// here, except that a value halfway between two results may round the other
// way (toFixed looks at the binary value, this at the scaled one) and a value
// that rounds to zero is written without a minus sign.

const SCALE = [1, 10, 100, 1000, 10000, 100000, 1000000];
const ZEROS = ['', '0', '00', '000', '0000', '00000', '000000'];

// `x` with exactly `digits` (1-6) decimals. Works on 32-bit integers (which
// turn into text much faster than other numbers); beyond them, toFixed.
export function fixed(x, digits) {
  const scale = SCALE[digits];
  const scaled = Math.round(x * scale);
  if (!(scaled > -2147483648 && scaled < 2147483648)) return x.toFixed(digits);
  let n = scaled | 0;
  let sign = '';
  if (n < 0) {
    sign = '-';
    n = -n;
  }
  const whole = (n / scale) | 0;
  const frac = `${(n - whole * scale) | 0}`;
  return `${sign}${whole}.${ZEROS[digits - frac.length]}${frac}`;
}

const SECONDS_TEXT = new Intl.NumberFormat('sv-SE', { maximumFractionDigits: 1 });
const MEGABYTES_TEXT = new Intl.NumberFormat('sv-SE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// A duration of `ms` milliseconds in seconds, Swedish style ("12,5").
export function seconds(ms) {
  return SECONDS_TEXT.format(ms / 1000);
}

// A size of `bytes` in megabytes with one decimal, Swedish style ("3,2").
export function megabytes(bytes) {
  return MEGABYTES_TEXT.format(bytes / 1e6);
}
