// The timeline drawn: the ruler, the lanes, the records' rows and the
// cursors, once a frame however often it is asked for; and the overview of
// the whole capture above it.
define('timeline', () => {
  const data = use('data'), page = use('page');
  const time = use('time');
  const { tickTime, tickHost, nearestTick, shownPerHost, niceStep, offsetText, valueText, shownText, exactSpan } = time;
  const model = use('model');
  const waveform = use('waveform');
  const { view } = use('view');
  const { wave, over, rowY, lanes, recordRows, labelW, sizeCanvas, colour, readColours, height } = use('layout');
  const { drawLane } = use('lanes');
  const boxes = use('boxes');
  const cursors = use('cursors');
  const { start, end } = model;

  let drawPending = false;
  function draw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => { drawPending = false; render(); });
  }
  page.draw = draw;
  // The system's light or dark preference, followed when it changes.
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => { readColours(); draw(); });

  // The ruler of the last frame: its step, its ticks and (where the ticks
  // are labelled relative to it) its base.
  let axis = null;
  function drawAxis(g, x0, w, t0, t1) {
    const [y, h] = rowY.axis;
    const pxHost = (t1 - t0) / w;
    const zero = cursors.zeroHost(), zeroed = cursors.state.zero !== null;
    // In shown units (picoseconds, or host units), relative to the zero.
    const r0 = (t0 - zero) * shownPerHost, r1 = (t1 - zero) * shownPerHost;
    const step = niceStep((r1 - r0) / Math.max(1, w / 100));
    // Ticks that need more than five digits to tell apart are labelled from
    // a base, the tick at or before the view's start, written once exactly.
    const relative = Math.max(Math.abs(r0), Math.abs(r1)) / step >= 1e5;
    const base = relative ? Math.floor(r0 / step) * step : 0;
    const xOf = (r) => x0 + ((r / shownPerHost + zero) - t0) / pxHost;
    const left = wave.getBoundingClientRect().left + wave.clientLeft;
    g.font = '11px "DejaVu Sans", sans-serif';
    const baseText = relative ? (base < 0 ? '-' : zeroed && base > 0 ? '+' : '') + shownText(Math.abs(base)) : null;
    const baseW = relative ? g.measureText(baseText).width + 10 : 0;
    axis = { base: baseText, step, ticks: [] };
    g.strokeStyle = colour.grid; g.fillStyle = colour.muted;
    g.beginPath();
    const first = Math.ceil((r0 - base) / step), last = Math.floor((r1 - base) / step);
    for (let k = first; k <= last; k++) {
      const offset = k * step;
      const x = Math.round(xOf(base + offset)) + 0.5;
      g.moveTo(x, y + h - 6); g.lineTo(x, height);
      const text = relative ? (offset === 0 ? baseText : offsetText(offset, step)) : valueText(offset, step, zeroed);
      if (!(relative && offset === 0) && x + 3 > x0 + baseW && x + 3 + g.measureText(text).width < x0 + w) g.fillText(text, x + 3, y + 12);
      axis.ticks.push({ x: x - 0.5, clientX: left + x - 0.5, text, value: base + offset });
    }
    g.stroke();
    // The base, once, where the row starts.
    if (relative) {
      g.fillStyle = colour.fg;
      g.fillText(baseText, x0 + 4, y + 12);
    }
  }

  function drawCursors(g, x0, w, t0, t1) {
    const pxHost = (t1 - t0) / w;
    const line = (tick, style, dash) => {
      if (tick === null) return;
      const x = Math.round(x0 + (tickHost(tick) - t0) / pxHost) + 0.5;
      if (x < x0 || x > x0 + w) return;
      g.strokeStyle = style; g.lineWidth = 1.5; g.setLineDash(dash);
      g.beginPath(); g.moveTo(x, rowY.axis[0] + 14); g.lineTo(x, height); g.stroke();
      g.setLineDash([]);
      return x;
    };
    const s = cursors.state;
    line(s.zero, colour.zero, [4, 3]);
    const xa = line(s.a, colour['cursor-a'], []), xb = line(s.b, colour['cursor-b'], []);
    g.font = 'bold 11px "DejaVu Sans", sans-serif';
    if (xa !== undefined) { g.fillStyle = colour['cursor-a']; g.fillText('A', xa + 3, rowY.axis[0] + 22); }
    if (xb !== undefined) { g.fillStyle = colour['cursor-b']; g.fillText('B', xb + 3, rowY.axis[0] + 22); }
    g.lineWidth = 1;
  }

  let lastRenderMs = 0;
  function render() {
    const began = performance.now();
    waveform.nextFrame();
    const [g, W] = sizeCanvas(wave);
    g.clearRect(0, 0, W, height);
    boxes.clear();
    const x0 = labelW, w = W - labelW - 4;
    const { t0, t1 } = view;
    drawAxis(g, x0, w, t0, t1);
    g.fillStyle = colour.muted;
    g.font = '12px "DejaVu Sans", sans-serif';
    for (const lane of [...lanes, ...recordRows]) {
      const [y, h] = rowY[lane];
      g.fillText(lane, 4, y + h / 2 + 4);
    }
    g.save();
    g.beginPath(); g.rect(x0, 0, w, height); g.clip();
    for (const lane of lanes) drawLane(g, lane, x0, w, t0, t1);
    for (const row of recordRows) boxes.drawRow(g, row, x0, w, t0, t1);
    drawCursors(g, x0, w, t0, t1);
    g.restore();
    renderOverview();
    const a = nearestTick(t0), b = nearestTick(t1);
    document.getElementById('range').textContent =
      `${cursors.shownTime(tickHost(a))} – ${cursors.shownTime(tickHost(b))}  (${exactSpan(tickHost(b) - tickHost(a))} across)`;
    lastRenderMs = performance.now() - began;
  }

  function renderOverview() {
    const [g, W, H] = sizeCanvas(over);
    g.clearRect(0, 0, W, H);
    const x0 = 4, w = W - 8;
    const pxTicks = (data.endTick - data.firstTick) / w;
    const level = waveform.coarseLevel(pxTicks);
    const laneRows = [['CLK', 4, 'clk'], ['CMD', 14, 'cmd-line'], ['DAT0', 24, 'dat0']];
    for (const [lane, y, c] of laneRows) {
      g.fillStyle = colour[c];
      for (let px = 0; px < w; px++) {
        const a = data.firstTick + px * pxTicks;
        const s = waveform.coarseLevels(lane, a, a + pxTicks, level);
        if (s === 3) g.fillRect(x0 + px, y, 1, 8);
        else if (s === 2) g.fillRect(x0 + px, y, 1, 1.5);
        else if (s === 1) g.fillRect(x0 + px, y + 6.5, 1, 1.5);
      }
    }
    const xOf = (t) => x0 + (t - start) / (end - start) * w;
    // Where the waveform is kept change by change (elsewhere it is a summary).
    g.fillStyle = colour.muted;
    for (const c of waveform.detail.chunks) g.fillRect(xOf(tickTime(c.first)), 35, Math.max(1, xOf(tickTime(c.end)) - xOf(tickTime(c.first))), 2);
    g.fillStyle = colour.bad;
    const problems = model.issues;
    let lastX = -1;
    for (let i = 0; i < problems.n; i++) {
      const x = Math.round(xOf(problems.time[i]));
      if (x === lastX) continue;
      lastX = x;
      g.fillRect(x, 32, 1.5, 10);
    }
    const a = xOf(view.t0), b = xOf(view.t1);
    g.fillStyle = colour.view + '20';
    g.fillRect(a, 0, Math.max(2, b - a), H);
    g.strokeStyle = colour.view; g.lineWidth = 1.5;
    g.strokeRect(a, 1, Math.max(2, b - a), H - 2);
  }

  // Resolves once the waveform's chunks in view are in and drawn.
  function settled() {
    return new Promise((resolve) => {
      const check = () => {
        if (!drawPending && waveform.detail.loading === 0) resolve(true);
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }

  return { draw, render, settled, axis: () => axis, renderMs: () => lastRenderMs };
});
