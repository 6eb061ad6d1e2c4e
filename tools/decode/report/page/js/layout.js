// Where things are on the timeline's canvas: its rows (the axis, the lanes,
// the records), the plot right of the lane labels, and host time to pixels.
define('layout', () => {
  const { frameMode } = use('model');
  const { view } = use('view');
  const wave = document.getElementById('wave'), over = document.getElementById('overview');

  const rows = frameMode
    ? [['axis', 22], ['CLK', 30], ['CMD', 30], ['frames', 30], ['DAT0', 30], ['pad', 8]]
    : [['axis', 22], ['CLK', 30], ['CMD', 30], ['DAT0', 30], ['bytes', 30], ['pad', 8]];
  const recordRow = frameMode ? 'frames' : 'bytes';
  const rowY = {};
  let height = 0;
  for (const [name, h] of rows) { rowY[name] = [height, h]; height += h; }
  wave.setAttribute('height', height);
  wave.style.height = height + 'px';
  const labelW = 56;

  // Where the plot lies on the page: its left edge and width in CSS pixels
  // (inside the canvas's border, past the lane labels).
  function plot() {
    const r = wave.getBoundingClientRect();
    return { left: r.left + wave.clientLeft + labelW, top: r.top + wave.clientTop, width: Math.max(200, wave.clientWidth) - labelW - 4 };
  }
  const timeAt = (clientX) => { const p = plot(); return view.t0 + (clientX - p.left) / p.width * (view.t1 - view.t0); };
  const clientX = (t) => { const p = plot(); return p.left + (t - view.t0) / (view.t1 - view.t0) * p.width; };

  // A canvas sized to its box at the screen's pixel ratio: its context, width and height in CSS pixels.
  function sizeCanvas(c) {
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(200, c.clientWidth), h = +c.getAttribute('height');
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr); c.height = Math.round(h * dpr);
      c.style.height = h + 'px';
    }
    const g = c.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    return [g, w, h];
  }

  const colours = { CLK: '#44546a', CMD: '#b4560a', DAT0: '#1f7a55' };
  const fill = { cmd: '#dbe9f7', resp: '#ddf0e0', byte: '#ece3f7', block: '#f1ecf9', bad: '#fbd9d6' };
  const edge = { cmd: '#1f5f99', resp: '#2b7a3d', byte: '#6a4b9c', block: '#8d7bb0', bad: '#c62828' };

  return { wave, over, rows, rowY, recordRow, height, labelW, plot, timeAt, clientX, sizeCanvas, colours, fill, edge };
});
