// Times: capture ticks to host units (the decoder's time), host units to
// picoseconds, and both as text.
define('time', () => {
  const data = use('data');
  const P = data.tickToHost[0], Q = data.tickToHost[1];
  const hostPerTick = P / Q;
  const tickTime = (tick) => tick * hostPerTick;
  const hostTick = (t) => t / hostPerTick;

  // Host units to picoseconds, exact, then as mmc-decode prints times: in
  // Numbers while they are exact, else in BigInts.
  function exactTime(t) {
    if (!data.hostToPs) return `${t} ${data.unit}`;
    const [p, q] = data.hostToPs;
    if (q === 1 && t >= 0 && t * p <= Number.MAX_SAFE_INTEGER) return engineeringSafe(t * p);
    const ps = BigInt(Math.round(t)) * BigInt(p);
    return engineering(ps / BigInt(q) - (ps < 0n && ps % BigInt(q) !== 0n ? 1n : 0n));
  }
  const unitsSafe = [[1e12, 12, 's'], [1e9, 9, 'ms'], [1e6, 6, 'us'], [1e3, 3, 'ns']];
  function engineeringSafe(v) {
    for (const [scale, digits, name] of unitsSafe) {
      if (v < scale) continue;
      let frac = String(v % scale).padStart(digits, '0');
      while (frac.length > 3 && frac.endsWith('000')) frac = frac.slice(0, -3);
      return `${Math.floor(v / scale)}.${frac} ${name}`;
    }
    return `${v} ps`;
  }
  function engineering(ps) {
    const neg = ps < 0n;
    const v = neg ? -ps : ps;
    const units = [[1000000000000n, 12, 's'], [1000000000n, 9, 'ms'], [1000000n, 6, 'us'], [1000n, 3, 'ns']];
    for (const [scale, digits, name] of units) {
      if (v < scale) continue;
      let frac = (v % scale).toString().padStart(digits, '0');
      while (frac.length > 3 && frac.endsWith('000')) frac = frac.slice(0, -3);
      return `${neg ? '-' : ''}${v / scale}.${frac} ${name}`;
    }
    return `${neg ? '-' : ''}${v} ps`;
  }
  // Rounded, for the axis and the window: host units to "1.25 ms".
  const psPerHost = data.hostToPs ? data.hostToPs[0] / data.hostToPs[1] : null;
  function shortTime(t, digits = 4) {
    if (psPerHost === null) return `${+t.toPrecision(digits)} ${data.unit}`;
    const s = t * psPerHost * 1e-12;
    const a = Math.abs(s);
    const [k, name] = a >= 1 ? [1, 's'] : a >= 1e-3 ? [1e3, 'ms'] : a >= 1e-6 ? [1e6, 'us'] : a >= 1e-9 ? [1e9, 'ns'] : [1e12, 'ps'];
    return `${+(s * k).toPrecision(digits)} ${name}`;
  }

  return { hostPerTick, tickTime, hostTick, exactTime, shortTime, psPerHost };
});
