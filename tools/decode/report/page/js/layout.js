// Where things are on the timeline's canvas: its rows (the axis, the lanes,
// the records), the plot right of the lane labels, host time to pixels; and
// the colours, from the style (light or dark, as the system prefers).
define('layout', () => {
  const model = use('model');
  const { view } = use('view');
  const wave = document.getElementById('wave'), over = document.getElementById('overview');

  // The rows of the timeline: the frames' boxes under CMD (when the page
  // has frames), the DAT lanes (DAT0, and those beyond it the page has),
  // under them the data blocks' boxes (a page of frames) or the data bytes'
  // (a page of data bytes).
  const data = use('data');
  const hasFrames = model.frameMode || !!data.frames;
  const datLanes = ['DAT0', ...use('waveform').upperLanes];
  const rows = [['axis', 24], ['CLK', 30], ['CMD', 30]];
  if (hasFrames) rows.push(['frames', 30]);
  for (const lane of datLanes) rows.push([lane, lane === 'DAT0' ? 30 : 24]);
  if (model.frameMode && data.blocks) rows.push(['blocks', 30]);
  if (!model.frameMode) rows.push(['bytes', 30]);
  rows.push(['pad', 6]);
  const lanes = ['CLK', 'CMD', ...datLanes];
  const recordRows = rows.map(([name]) => name).filter((name) => name === 'frames' || name === 'bytes' || name === 'blocks');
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

  // The colours of the drawing, read from the style's custom properties
  // (--clk, --box-cmd ...) each time the page draws, so that a change of the
  // system's preference shows at once.
  const colour = {};
  const names = ['fg', 'muted', 'grid', 'clk', 'cmd-line', 'dat0', 'summary', 'box-cmd', 'box-resp', 'box-byte',
    'box-block', 'box-bad', 'box-data', 'box-busy', 'box-token', 'edge-cmd', 'edge-resp', 'edge-byte', 'edge-block',
    'edge-data', 'edge-busy', 'edge-token', 'bad', 'select', 'cursor-a', 'cursor-b', 'zero', 'view'];
  function readColours() {
    const style = getComputedStyle(document.documentElement);
    for (const n of names) colour[n] = style.getPropertyValue('--' + n).trim();
  }
  readColours();

  return { wave, over, rows, rowY, lanes, recordRows, hasFrames, height, labelW, plot, timeAt, clientX, sizeCanvas, colour,
    readColours };
});
