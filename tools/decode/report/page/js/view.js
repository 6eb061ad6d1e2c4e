// The window of the timeline: host time t0 to t1, within the capture and a
// little margin, never narrower than a few ticks.
define('view', () => {
  const page = use('page');
  const { hostPerTick } = use('time');
  const model = use('model');
  const { start, end } = model;

  const view = { t0: start, t1: end };
  const minSpan = Math.max(hostPerTick * 4, 1e-9);
  function setView(t0, t1) {
    let span = Math.max(t1 - t0, minSpan);
    const full = (end - start) * 1.05;
    if (span > full) span = full;
    let a = (t0 + t1) / 2 - span / 2;
    const lo = start - (end - start) * 0.025, hi = end + (end - start) * 0.025;
    if (a < lo) a = lo;
    if (a + span > hi) a = hi - span;
    view.t0 = a; view.t1 = a + span;
    page.draw();
  }
  // The whole capture.
  const whole = () => setView(start - (end - start) * 0.01, end + (end - start) * 0.01);
  // From the first record to the last, not the idle stretches around them.
  function fit() {
    const [a, b] = model.extent;
    const margin = (b - a) * 0.02 + minSpan;
    setView(a - margin, b + margin);
  }
  // Zoomed by `factor` about host time `at` (which stays where it is).
  function zoom(factor, at) {
    const c = at === undefined ? (view.t0 + view.t1) / 2 : at;
    setView(c - (c - view.t0) / factor, c + (view.t1 - c) / factor);
  }
  function pan(fraction) {
    const d = (view.t1 - view.t0) * fraction;
    setView(view.t0 + d, view.t1 + d);
  }

  // A record's box: its bit cells around the accepted edges it spans (a
  // sliver where they were not found).
  function recordBox(time, span, edges, endsAt) {
    if (span < 0) { const w = (view.t1 - view.t0) / 400; return [time - w, time + w, 0]; }
    const period = edges > 1 ? span / (edges - 1) : 0;
    const first = endsAt ? time - span : time;
    return [first - period / 2, first + span + period / 2, period];
  }

  // A data block's box: from its start bit to its end bit, half a bit cell
  // either side; and its bit cell.
  function blockBox(pos) {
    const b = model.blocks;
    const edges = model.blockEdges(pos), span = b.end[pos] - b.time[pos];
    const period = edges > 1 && span > 0 ? span / (edges - 1) : (view.t1 - view.t0) / 400;
    return [b.time[pos] - period / 2, b.end[pos] + period / 2, period];
  }

  return { view, setView, whole, fit, zoom, pan, recordBox, blockBox };
});
