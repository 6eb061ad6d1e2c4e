// Two cursors (A and B), the time under the pointer and a settable zero,
// all at whole ticks (a sample's time, exactly), and the readout of them:
// each time, the span from A to B and its inverse.
define('cursors', () => {
  const page = use('page');
  const time = use('time');
  const { tickHost, nearestTick, exactTime, exactSpan, frequency } = time;

  // Ticks, or null.
  const state = { a: null, b: null, zero: null, pointer: null };
  // Host time of the zero: times shown are relative to it.
  const zeroHost = () => (state.zero === null ? 0 : tickHost(state.zero));
  // A host time as shown: relative to the zero, exactly.
  const shownTime = (t) => (state.zero === null ? exactTime(t) : exactSpan(t - zeroHost()));

  // The tick nearest host time t, within the capture.
  function tickAt(t) {
    const data = use('data');
    return Math.min(Math.max(nearestTick(t), data.firstTick), Math.max(data.firstTick, data.endTick - 1));
  }
  function set(which, t) {
    state[which] = t === null ? null : tickAt(t);
    show();
    page.draw();
  }
  function setPointer(t) {
    state.pointer = t === null ? null : tickAt(t);
    show();
  }

  // The readout's parts, as shown.
  function readout() {
    const at = (k) => (state[k] === null ? null : shownTime(tickHost(state[k])));
    const out = { pointer: at('pointer'), a: at('a'), b: at('b'), delta: null, frequency: null,
      zero: state.zero === null ? null : exactTime(zeroHost()) };
    if (state.a !== null && state.b !== null) {
      const dt = tickHost(state.b) - tickHost(state.a);
      out.delta = exactSpan(dt);
      out.frequency = frequency(dt);
    }
    return out;
  }
  function show() {
    const r = readout();
    const parts = [];
    if (r.pointer !== null) parts.push(['pointer', r.pointer]);
    if (r.a !== null) parts.push(['A', r.a]);
    if (r.b !== null) parts.push(['B', r.b]);
    if (r.delta !== null) parts.push(['Δt', r.delta]);
    if (r.frequency !== null) parts.push(['1/Δt', r.frequency]);
    if (r.zero !== null) parts.push(['zero at', r.zero]);
    const el = document.getElementById('readout');
    el.textContent = '';
    for (const [k, v] of parts) {
      const b = document.createElement('b'); b.textContent = k;
      const s = document.createElement('span'); s.textContent = v; s.dataset.key = k;
      el.append(b, ' ', s, '  ');
    }
    if (!parts.length) el.textContent = 'a, b: cursors at the pointer · z: zero · ?: keys';
  }

  return { state, set, setPointer, readout, show, shownTime, zeroHost, tickAt };
});
