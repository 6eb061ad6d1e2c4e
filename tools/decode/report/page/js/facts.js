// The page's header: the capture's facts, the record counts, the problems
// by code (a click shows the first), and the notes on what the page left out.
define('facts', () => {
  const data = use('data');
  const { exactTime } = use('time');
  const { fmtCount } = use('text');
  const { frameMode, start, end } = use('model');
  const $ = (id) => document.getElementById(id);

  function fact(dl, label, value, key, bad) {
    const dt = document.createElement('dt'); dt.textContent = label;
    const dd = document.createElement('dd'); dd.dataset.key = key;
    if (value instanceof Node) dd.appendChild(value); else dd.textContent = value;
    if (bad) dd.classList.add('bad');
    dl.append(dt, dd);
  }
  function rate(hz) {
    for (const [k, u] of [[1e9, 'GHz'], [1e6, 'MHz'], [1e3, 'kHz']]) if (hz >= k) return `${+(hz / k).toPrecision(10)} ${u}`;
    return `${hz} Hz`;
  }
  function show() {
    const { showProblem } = use('list');
    $('title').textContent = data.file;
    document.title = `${data.file} - mmc-decode report`;
    const facts = $('facts');
    const a = document.createElement('dl'), b = document.createElement('dl'), c = document.createElement('dl');
    fact(a, 'file', data.path, 'file');
    fact(a, 'format', data.format, 'format');
    fact(a, 'sample rate', data.sampleRate ? rate(data.sampleRate) : 'not stated', 'rate');
    fact(a, 'samples', fmtCount(data.samples), 'samples');
    fact(a, 'duration', exactTime(end - start), 'duration');
    const ch = (name) => { const x = data.channels[name]; return x ? `${x.name} (${x.index})` : 'none: held high'; };
    fact(b, 'CLK', ch('CLK'), 'clk');
    fact(b, 'CMD', ch('CMD'), 'cmd');
    fact(b, 'DAT0', ch('DAT0'), 'dat0');
    for (const n of data.upper || []) fact(b, 'DAT' + n, ch('DAT' + n), 'dat' + n);
    fact(b, 'mode', frameMode ? 'CMD frames' : 'DAT0 data bytes (--view-dat)', 'mode');
    fact(b, 'time unit', data.unit, 'unit');
    const k = data.counts;
    fact(c, 'records', fmtCount(k.records), 'records');
    if (frameMode) {
      fact(c, 'commands', fmtCount(k.commands), 'commands');
      fact(c, 'responses', `${fmtCount(k.responses)}${k.long ? ` (${fmtCount(k.long)} of ${use('format').longFrameBits} bits)` : ''}`, 'responses');
      if (k.dataBlocks !== undefined) fact(c, 'data blocks', fmtCount(k.dataBlocks), 'dataBlocks');
    } else {
      fact(c, 'data bytes', fmtCount(k.bytes), 'bytes');
      fact(c, 'blocks', fmtCount(k.blocks), 'blocks');
      if (k.frames !== undefined) fact(c, 'frames', `${fmtCount(k.frames)} (${fmtCount(k.commands)} commands)`, 'frames');
    }
    const codes = Object.keys(data.problemCounts);
    if (!codes.length) fact(c, 'problems', 'none found', 'problems');
    else {
      const span = document.createElement('span');
      codes.forEach((code, i) => {
        if (i) span.append(', ');
        const link = document.createElement('a');
        link.textContent = `${code}: ${fmtCount(data.problemCounts[code])}`;
        link.title = `Show the first (problem:${code} in the filter lists them)`;
        link.addEventListener('click', () => showProblem(code));
        span.append(link);
      });
      fact(c, 'problems', span, 'problems', true);
    }
    facts.append(a, b, c);
    for (const note of data.notes) { const li = document.createElement('li'); li.textContent = note; $('notes').append(li); }
  }

  return { show };
});
