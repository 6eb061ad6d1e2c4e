// The lanes of CLK, CMD and DAT0: the changes themselves where the page
// keeps them, the coarse buckets' levels elsewhere.
define('lanes', () => {
  const data = use('data');
  const { tickTime, hostTick, hostPerTick } = use('time');
  const model = use('model');
  const { rowY, colours } = use('layout');
  const F = use('format');
  const laneMask = { CLK: F.flagClk, CMD: F.flagCmd, DAT0: F.flagDat0 };

  // What the last frame drew of each lane: the pixel spans drawn change by
  // change and those drawn from the buckets, and the level changes drawn.
  const drawn = {};

  // Finer than a bucket a pixel, the changes themselves show more.
  const detailNear = (ticksPerPx) => ticksPerPx < model.coarse.tick;

  function drawLane(g, lane, x0, w, t0, t1) {
    const [y, h] = rowY[lane];
    const top = y + 6, bottom = y + h - 6;
    const mask = laneMask[lane];
    const stats = drawn[lane] = { detail: [], summary: [], changes: 0 };
    g.font = '12px "DejaVu Sans", sans-serif';
    if (lane === 'DAT0' && !data.channels.DAT0) {
      g.fillStyle = '#9aa5b1';
      g.fillText('no DAT0 channel: held high', x0 + 6, y + h / 2 + 4);
    }
    g.strokeStyle = colours[lane];
    g.fillStyle = colours[lane] + '40';
    g.lineWidth = 1.25;
    const pxHost = (t1 - t0) / w;
    const ticksPerPx = pxHost / hostPerTick;
    const xOf = (tick) => x0 + (tickTime(tick) - t0) / pxHost;
    // One pixel column where the line took both levels.
    const band = (px) => { g.fillRect(px, top, 1, bottom - top); g.moveTo(px, top); g.lineTo(px + 1, top); g.moveTo(px, bottom); g.lineTo(px + 1, bottom); };
    // Pixels [pa, pb) from the coarse buckets.
    const level = model.coarseLevel(ticksPerPx);
    const coarseSpan = (pa, pb) => {
      if (pb > pa) stats.summary.push([pa, pb]);
      let prev = 0;
      g.beginPath();
      for (let px = pa; px < pb; px++) {
        const a = hostTick(t0 + (px - x0) * pxHost), b = hostTick(t0 + (px + 1 - x0) * pxHost);
        const s = model.coarseLevels(lane, a, b, level);
        if (s === 3) band(px);
        if (s === 1 || s === 2) {
          const yy = s === 2 ? top : bottom;
          if (prev !== s && prev !== 0) { g.moveTo(px + 0.5, top); g.lineTo(px + 0.5, bottom); }
          g.moveTo(px, yy); g.lineTo(px + 1, yy);
        }
        prev = s;
      }
      g.stroke();
    };
    const a = hostTick(t0), b = hostTick(t1);
    if (!detailNear(ticksPerPx)) { coarseSpan(x0, x0 + w); return; }
    let px = x0;
    for (const p of model.piecesIn(a, b)) {
      const pa = Math.max(x0, Math.floor(xOf(p.start))), pb = Math.min(x0 + w, Math.ceil(xOf(p.end)));
      if (pa > px) coarseSpan(px, pa);
      if (pb > pa) stats.detail.push([pa, pb]);
      // The changes of the piece in view, as steps; where several fall in
      // one pixel, that pixel as a band.
      const n = p.ticks.length;
      let i = 0, hi = n;
      while (i < hi) { const m = (i + hi) >> 1; if (p.ticks[m] <= a) i = m + 1; else hi = m; }
      i = Math.max(0, i - 1);
      g.beginPath();
      let lv = p.flags[i] & mask;
      let x = Math.max(pa, xOf(p.ticks[i]));
      g.moveTo(x, lv ? top : bottom);
      let column = -1; // a pixel already shown as a band
      for (i = i + 1; i < n && p.ticks[i] < b + 1; i++) {
        const next = p.flags[i] & mask;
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
      px = Math.max(px, pb);
    }
    if (px < x0 + w) coarseSpan(px, x0 + w);
  }

  return { drawLane, drawn };
});
