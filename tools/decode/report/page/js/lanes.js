// The lanes of CLK, CMD and the DAT lines: the changes themselves where the page
// keeps them; elsewhere what the coarse buckets say, drawn as what it is (a
// summary: a level held through a bucket as a line, both levels as a
// hatched band, never an edge), and labelled as one where a bucket is wider
// than a pixel.
define('lanes', () => {
  const data = use('data');
  const { tickTime, hostTick, hostPerTick, shortTime } = use('time');
  const waveform = use('waveform');
  const { rowY, colour } = use('layout');
  const F = use('format');
  const laneMask = { CLK: F.flagClk, CMD: F.flagCmd, DAT0: F.flagDat0 };
  const laneColour = (lane) => (lane === 'CLK' ? 'clk' : lane === 'CMD' ? 'cmd-line' : 'dat0');
  // A lane's level at entry i of a piece of detail (0 or not).
  function levelOf(lane) {
    const n = waveform.upperLine(lane);
    if (!n) { const mask = laneMask[lane]; return (p, i) => p.flags[i] & mask; }
    const bit = 1 << (n - 1);
    return (p, i) => (p.upper ? p.upper[i] & bit : 1);
  }

  // What the last frame drew of each lane: the pixel spans drawn change by
  // change and those drawn from the buckets, the level changes drawn, and the
  // summaries' labels.
  const drawn = {};

  let hatch = null, hatchColour = '';
  function hatching(g) {
    if (hatch && hatchColour === colour.summary) return hatch;
    const c = document.createElement('canvas');
    c.width = c.height = 6;
    const h = c.getContext('2d');
    h.strokeStyle = colour.summary;
    h.lineWidth = 1;
    h.beginPath(); h.moveTo(0, 6); h.lineTo(6, 0); h.moveTo(-1, 1); h.lineTo(1, -1); h.moveTo(5, 7); h.lineTo(7, 5); h.stroke();
    hatchColour = colour.summary;
    return (hatch = g.createPattern(c, 'repeat'));
  }

  // Finer than a bucket a pixel, the changes themselves show more.
  const detailNear = (ticksPerPx) => ticksPerPx < waveform.coarse.tick;

  // Pixels [pa, pb) of a lane from the buckets.
  function summarySpan(c, pa, pb) {
    const { g, lane, x0, t0, pxHost, top, bottom, bucketLevel: level, coarser, stroke, stats } = c;
    if (pb <= pa) return;
    stats.summary.push([pa, pb]);
    const both = [];
    g.strokeStyle = stroke;
    g.beginPath();
    for (let px = pa; px < pb; px++) {
      const a = hostTick(t0 + (px - x0) * pxHost), b = hostTick(t0 + (px + 1 - x0) * pxHost);
      const s = waveform.coarseLevels(lane, a, b, level);
      if (s === 3) { if (both.length && both[both.length - 1][1] === px) both[both.length - 1][1] = px + 1; else both.push([px, px + 1]); }
      else if (s) { const yy = s === 2 ? top : bottom; g.moveTo(px, yy); g.lineTo(px + 1, yy); }
    }
    // Both levels in a pixel: where a bucket is no wider than a pixel, the
    // line's activity at the screen's resolution (a band of its colour);
    // where buckets are wider, a hatched band that says it is a summary.
    if (coarser) {
      g.fillStyle = hatching(g);
      for (const [a, b] of both) g.fillRect(a, top, b - a, bottom - top);
    } else {
      g.fillStyle = stroke + '40';
      for (const [a, b] of both) {
        g.fillRect(a, top, b - a, bottom - top);
        g.moveTo(a, top); g.lineTo(b, top); g.moveTo(a, bottom); g.lineTo(b, bottom);
      }
    }
    g.stroke();
    // A bucket wider than a pixel: say what is drawn.
    if (coarser && pb - pa >= 160) {
      const text = `summary: low and high per ${shortTime(tickTime(waveform.coarse.tick * 2 ** level) - tickTime(0), 3)}`;
      g.font = '11px "DejaVu Sans", sans-serif';
      const x = Math.max(pa, x0) + 4;
      g.fillStyle = colour.muted;
      g.fillText(text, x, c.y + c.h / 2 + 4);
      stats.labels.push({ x, text, width: g.measureText(text).width });
    }
  }

  // The changes of one piece of detail in view, as steps; where several
  // fall in one pixel, that pixel as a band. Pixels [pa, pb).
  function pieceSteps(c, p, pa, pb) {
    const { g, x0, w, t0, pxHost, top, bottom, level: lvOf, stroke, stats, a, b } = c;
    const xOf = (tick) => x0 + (tickTime(tick) - t0) / pxHost;
    const band = (px) => { g.fillRect(px, top, 1, bottom - top); g.moveTo(px, top); g.lineTo(px + 1, top); g.moveTo(px, bottom); g.lineTo(px + 1, bottom); };
    g.strokeStyle = stroke;
    g.fillStyle = stroke + '40';
    const n = p.ticks.length;
    let i = 0, hi = n;
    while (i < hi) { const m = (i + hi) >> 1; if (p.ticks[m] <= a) i = m + 1; else hi = m; }
    i = Math.max(0, i - 1);
    g.beginPath();
    let lv = lvOf(p, i);
    let x = Math.max(pa, xOf(p.ticks[i]));
    g.moveTo(x, lv ? top : bottom);
    let column = -1; // a pixel already shown as a band
    for (i = i + 1; i < n && p.ticks[i] < b + 1; i++) {
      const next = lvOf(p, i);
      if (next === lv) continue;
      const xi = xOf(p.ticks[i]);
      const col = Math.floor(xi);
      if (col === column) { lv = next; continue; }
      if (col === Math.floor(x) && i + 1 < n && Math.floor(xOf(p.ticks[i + 1])) === col) {
        g.lineTo(xi, lv ? top : bottom);
        band(col);
        column = col;
        lv = next;
        x = col + 1;
        g.moveTo(x, lv ? top : bottom);
        continue;
      }
      g.lineTo(xi, lv ? top : bottom);
      g.lineTo(xi, next ? top : bottom);
      stats.changes++;
      lv = next;
      x = xi;
    }
    g.lineTo(Math.min(pb, x0 + w), lv ? top : bottom);
    g.stroke();
  }

  function drawLane(g, lane, x0, w, t0, t1) {
    const [y, h] = rowY[lane];
    const stats = drawn[lane] = { detail: [], summary: [], changes: 0, labels: [] };
    g.font = '12px "DejaVu Sans", sans-serif';
    if (lane === 'DAT0' && !data.channels.DAT0) {
      g.fillStyle = colour.muted;
      g.fillText('no DAT0 channel: held high', x0 + 6, y + h / 2 + 4);
    }
    g.lineWidth = 1.25;
    const pxHost = (t1 - t0) / w;
    const ticksPerPx = pxHost / hostPerTick;
    const level = waveform.coarseLevel(ticksPerPx);
    const pad = h > 26 ? 6 : 5;
    const c = {
      g, lane, x0, w, t0, pxHost, y, h, top: y + pad, bottom: y + h - pad, level: levelOf(lane), stroke: colour[laneColour(lane)],
      stats, bucketLevel: level, coarser: waveform.coarse.tick * 2 ** level / ticksPerPx >= 2, a: hostTick(t0), b: hostTick(t1),
    };
    if (!detailNear(ticksPerPx)) { summarySpan(c, x0, x0 + w); return; }
    const xOf = (tick) => x0 + (tickTime(tick) - t0) / pxHost;
    let px = x0;
    for (const p of waveform.piecesIn(c.a, c.b)) {
      const pa = Math.max(x0, Math.floor(xOf(p.start))), pb = Math.min(x0 + w, Math.ceil(xOf(p.end)));
      if (pa > px) summarySpan(c, px, pa);
      if (pb > pa) stats.detail.push([pa, pb]);
      pieceSteps(c, p, pa, pb);
      px = Math.max(px, pb);
    }
    if (px < x0 + w) summarySpan(c, px, x0 + w);
  }

  return { drawLane, drawn };
});
