// The timeline drawn: the time axis, the lanes and the records' row, once a
// frame however often it is asked for; and the overview of the whole capture
// above it.
define('timeline', () => {
  const data = use('data'), page = use('page');
  const { tickTime, shortTime, psPerHost } = use('time');
  const model = use('model');
  const { view } = use('view');
  const { wave, over, rowY, recordRow, labelW, sizeCanvas, colours, edge } = use('layout');
  const { drawLane } = use('lanes');
  const { drawRecords, problemMarks } = use('boxes');
  const { start, end, detail, problems } = model;

  let drawPending = false;
  function draw() {
    if (drawPending) return;
    drawPending = true;
    requestAnimationFrame(() => { drawPending = false; render(); });
  }
  page.draw = draw;

  function niceStep(span, px) {
    const raw = span / Math.max(1, px / 110);
    const p = 10 ** Math.floor(Math.log10(raw));
    for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
    return 10 * p;
  }

  function drawAxis(g, x0, w, t0, t1) {
    const [y, h] = rowY.axis;
    const pxHost = (t1 - t0) / w;
    // Steps in seconds (or host units without a time base).
    const perSecond = psPerHost === null ? 1 : 1e12 / psPerHost;
    const stepS = niceStep((t1 - t0) / perSecond, w);
    const step = stepS * perSecond;
    g.strokeStyle = '#c3cbd3'; g.fillStyle = '#5d6975'; g.font = '11px "DejaVu Sans", sans-serif';
    g.beginPath();
    for (let t = Math.ceil(t0 / step) * step; t <= t1; t += step) {
      const x = Math.round(x0 + (t - t0) / pxHost) + 0.5;
      g.moveTo(x, y + h - 6); g.lineTo(x, wave.clientHeight);
      g.fillText(shortTime(t, 6), x + 3, y + 12);
    }
    g.stroke();
  }

  function render() {
    model.nextFrame();
    const [g, W] = sizeCanvas(wave);
    g.clearRect(0, 0, W, +wave.getAttribute('height'));
    const x0 = labelW, w = W - labelW - 4;
    const { t0, t1 } = view;
    drawAxis(g, x0, w, t0, t1);
    for (const lane of ['CLK', 'CMD', 'DAT0', recordRow]) {
      const [y, h] = rowY[lane];
      g.fillStyle = '#5d6975';
      g.font = '12px "DejaVu Sans", sans-serif';
      g.fillText(lane, 4, y + h / 2 + 4);
    }
    g.save();
    g.beginPath(); g.rect(x0, 0, w, +wave.getAttribute('height')); g.clip();
    for (const lane of ['CLK', 'CMD', 'DAT0']) drawLane(g, lane, x0, w, t0, t1);
    drawRecords(g, recordRow, x0, w, t0, t1);
    problemMarks(g, recordRow, x0, w, t0, t1);
    g.restore();
    renderOverview();
    document.getElementById('range').textContent = `${shortTime(t0, 6)} – ${shortTime(t1, 6)}  (${shortTime(t1 - t0, 3)} across)`;
  }

  function renderOverview() {
    const [g, W, H] = sizeCanvas(over);
    g.clearRect(0, 0, W, H);
    const x0 = 4, w = W - 8;
    const pxTicks = (data.endTick - data.firstTick) / w;
    const level = model.coarseLevel(pxTicks);
    const laneRows = [['CLK', 4], ['CMD', 14], ['DAT0', 24]];
    for (const [lane, y] of laneRows) {
      g.fillStyle = colours[lane];
      for (let px = 0; px < w; px++) {
        const a = data.firstTick + px * pxTicks;
        const s = model.coarseLevels(lane, a, a + pxTicks, level);
        if (s === 3) g.fillRect(x0 + px, y, 1, 8);
        else if (s === 2) g.fillRect(x0 + px, y, 1, 1.5);
        else if (s === 1) g.fillRect(x0 + px, y + 6.5, 1, 1.5);
      }
    }
    const xOf = (t) => x0 + (t - start) / (end - start) * w;
    // Where the waveform is kept change by change, and where the list reaches.
    g.fillStyle = '#7a8896';
    for (const c of detail.chunks) g.fillRect(xOf(tickTime(c.first)), 35, Math.max(1, xOf(tickTime(c.end)) - xOf(tickTime(c.first))), 2);
    g.fillStyle = edge.bad;
    let lastX = -1;
    for (let i = 0; i < problems.n; i++) {
      const x = Math.round(xOf(problems.time[i]));
      if (x === lastX) continue;
      lastX = x;
      g.fillRect(x, 32, 1.5, 10);
    }
    const a = xOf(view.t0), b = xOf(view.t1);
    g.fillStyle = 'rgba(31, 95, 153, 0.12)';
    g.fillRect(a, 0, Math.max(2, b - a), H);
    g.strokeStyle = '#1f5f99'; g.lineWidth = 1.5;
    g.strokeRect(a, 1, Math.max(2, b - a), H - 2);
  }

  // Resolves once the waveform's chunks in view are in and drawn.
  function settled() {
    return new Promise((resolve) => {
      const check = () => {
        if (!drawPending && detail.loading === 0) resolve(true);
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    });
  }

  return { draw, render, settled };
});
