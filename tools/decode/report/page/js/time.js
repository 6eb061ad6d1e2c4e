// Times: capture ticks to host units (the decoder's time), host units to
// picoseconds where the unit has a time, and both as text, exactly.
define('time', () => {
  const data = use('data');
  const [P, Q] = data.tickToHost;
  const hostPerTick = P / Q;
  const tickTime = (tick) => tick * hostPerTick;
  const hostTick = (t) => t / hostPerTick;
  // The host time of a whole tick, exactly as the decoder has it (rounded
  // down where a tick is not a whole number of host units).
  function tickHost(tick) {
    if (Q === 1 && Math.abs(tick * P) <= Number.MAX_SAFE_INTEGER) return tick * P;
    const t = BigInt(tick) * BigInt(P), q = BigInt(Q);
    return Number(t / q - (t < 0n && t % q !== 0n ? 1n : 0n));
  }
  // The whole tick nearest host time t: times shown are those of samples.
  const nearestTick = (t) => Math.round(hostTick(t));

  // Picoseconds of host units (null: the unit has no time, --time-unit sample).
  const psRatio = data.hostToPs;
  const psPerHost = psRatio ? psRatio[0] / psRatio[1] : null;
  // Host units in the units times are shown in: picoseconds, or host units.
  const shownPerHost = psPerHost === null ? 1 : psPerHost;

  // An exact count of picoseconds (a BigInt, or a Number while exact) as
  // mmc-decode prints times: "2.399090 s", "12.345 us", "40 ps".
  const units = [[1000000000000n, 12, 's'], [1000000000n, 9, 'ms'], [1000000n, 6, 'us'], [1000n, 3, 'ns']];
  const unitsSafe = [[1e12, 12, 's'], [1e9, 9, 'ms'], [1e6, 6, 'us'], [1e3, 3, 'ns']];
  function engineering(ps) {
    if (typeof ps === 'number' && ps >= 0 && ps <= Number.MAX_SAFE_INTEGER) {
      for (const [scale, digits, name] of unitsSafe) {
        if (ps < scale) continue;
        let frac = String(ps % scale).padStart(digits, '0');
        while (frac.length > 3 && frac.endsWith('000')) frac = frac.slice(0, -3);
        return `${Math.floor(ps / scale)}.${frac} ${name}`;
      }
      return `${ps} ps`;
    }
    let v = BigInt(ps);
    const neg = v < 0n;
    if (neg) v = -v;
    for (const [scale, digits, name] of units) {
      if (v < scale) continue;
      let frac = (v % scale).toString().padStart(digits, '0');
      while (frac.length > 3 && frac.endsWith('000')) frac = frac.slice(0, -3);
      return `${neg ? '-' : ''}${v / scale}.${frac} ${name}`;
    }
    return `${neg ? '-' : ''}${v} ps`;
  }
  // Host units to exact picoseconds, rounded down (a BigInt), or null.
  function hostPs(t) {
    if (!psRatio) return null;
    const v = BigInt(Math.round(t)) * BigInt(psRatio[0]), q = BigInt(psRatio[1]);
    return v / q - (v < 0n && v % q !== 0n ? 1n : 0n);
  }
  // Host units as mmc-decode prints times.
  function exactTime(t) {
    if (!psRatio) return `${Math.round(t)} ${data.unit}`;
    if (psRatio[1] === 1 && t >= 0 && t * psRatio[0] <= Number.MAX_SAFE_INTEGER) return engineering(Math.round(t) * psRatio[0]);
    return engineering(hostPs(t));
  }
  // A difference of host units, with its sign.
  function exactSpan(dt) {
    const s = exactTime(Math.abs(dt));
    return dt < 0 ? '-' + s : s;
  }
  // Rounded, for short readouts: host units to "1.25 ms".
  function shortTime(t, digits = 4) {
    if (psPerHost === null) return `${+t.toPrecision(digits)} ${data.unit}`;
    const s = t * psPerHost * 1e-12;
    const a = Math.abs(s);
    const [k, name] = a >= 1 ? [1, 's'] : a >= 1e-3 ? [1e3, 'ms'] : a >= 1e-6 ? [1e6, 'us'] : a >= 1e-9 ? [1e9, 'ns'] : [1e12, 'ps'];
    return `${+(s * k).toPrecision(digits)} ${name}`;
  }
  // 1/dt for a span of host units: "3.33333 MHz" (null without a time).
  function frequency(dt) {
    if (psPerHost === null || dt === 0) return null;
    const hz = 1e12 / (Math.abs(dt) * psPerHost);
    for (const [k, u] of [[1e9, 'GHz'], [1e6, 'MHz'], [1e3, 'kHz']]) if (hz >= k) return `${+(hz / k).toPrecision(6)} ${u}`;
    return `${+hz.toPrecision(6)} Hz`;
  }

  // ---- the ruler: ticks at 1, 2 or 5 times a power of ten of the shown
  // unit, labelled relative to a base (a multiple of ten ticks) written once
  // exactly, as oscilloscopes label them.

  // A step of at least `span` shown units.
  function niceStep(span) {
    const p = 10 ** Math.floor(Math.log10(Math.max(span, 1e-300)));
    for (const m of [1, 2, 5, 10]) if (m * p >= span) return Math.max(m * p, 1);
    return 10 * p;
  }
  // An offset of `value` shown units, in the unit that suits steps of
  // `step`: "+1.5 ns", "-20 us" ("+3 sample" without a time).
  const offsetUnits = [[1e12, 's'], [1e9, 'ms'], [1e6, 'us'], [1e3, 'ns'], [1, 'ps']];
  function offsetText(value, step) {
    const sign = value < 0 ? '-' : '+';
    const v = Math.abs(value);
    if (psPerHost === null) return `${sign}${+v.toPrecision(15)} ${data.unit}`;
    const [scale, name] = offsetUnits.find(([s]) => s <= step * 10) || offsetUnits[offsetUnits.length - 1];
    return `${sign}${+(v / scale).toPrecision(12)} ${name}`;
  }
  // A value of shown units in the unit that suits steps of `step`, with a
  // sign only where asked: "40 us", "-5 us", "+1.5 ns".
  function valueText(value, step, signed) {
    const t = offsetText(value, step);
    return signed || value < 0 ? t : t.slice(1);
  }
  // Shown units (picoseconds, or host units) as exact text.
  function shownText(v) {
    if (psPerHost === null) return `${v} ${data.unit}`;
    return engineering(BigInt(Math.round(v)));
  }

  return {
    hostPerTick, tickTime, hostTick, tickHost, nearestTick, psPerHost, shownPerHost, engineering, hostPs,
    exactTime, exactSpan, shortTime, frequency, niceStep, offsetText, valueText, shownText,
  };
});
