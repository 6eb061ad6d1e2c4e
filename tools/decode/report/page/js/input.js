// What the user does: the wheel, drags and clicks on the timeline, its
// ruler and its overview, the pointer's time, the toolbar's buttons and the
// keys.
define('input', () => {
  const page = use('page');
  const model = use('model');
  const { view, setView, whole, fit, zoom, pan } = use('view');
  const { wave, over, plot, timeAt, labelW, rowY } = use('layout');
  const { hit } = use('boxes');
  const list = use('list');
  const cursors = use('cursors');
  const help = use('help');
  const { start, end, runs } = model;
  const $ = (id) => document.getElementById(id);

  // The host time of the pointer over the timeline, or null.
  let pointerTime = null;

  // +, -: about the chosen record where it is in view (it stays in view),
  // else about the middle.
  function zoomKey(factor) {
    let at;
    if (page.selection) {
      const [a, b] = list.boxOf(page.selection);
      const c = (a + b) / 2;
      if (c >= view.t0 && c <= view.t1) at = c;
    }
    zoom(factor, at);
  }

  function clickBox(x, y) {
    const item = hit(x, y);
    if (!item) return;
    if (item.ref.kind === 'run') {
      const i = item.block;
      const pos = model.list.listedPos(runs.first[i]);
      if (pos >= 0) { list.choose(model.listRef(pos), false); return; }
      $('status').textContent = `CMD${runs.cmd[i]} ARG(0x${runs.arg[i].toString(16).toUpperCase().padStart(8, '0')}): ${runs.count[i]} bytes from record #${runs.first[i]} (not in the list; zoom in for its bytes where listed)`;
      return;
    }
    list.choose(item.ref, false);
  }

  function attach() {
    wave.addEventListener('wheel', (e) => {
      e.preventDefault();
      if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        pan((e.shiftKey ? e.deltaY : e.deltaX) / plot().width);
        return;
      }
      zoom(Math.exp(-e.deltaY * 0.002), timeAt(e.clientX));
    }, { passive: false });
    let drag = null;
    wave.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      drag = { x: e.clientX, y: e.clientY, t0: view.t0, t1: view.t1, moved: false };
      wave.setPointerCapture(e.pointerId);
    });
    wave.addEventListener('pointermove', (e) => {
      const p = plot();
      pointerTime = e.clientX >= p.left && e.clientX <= p.left + p.width ? timeAt(e.clientX) : null;
      cursors.setPointer(pointerTime);
      if (!drag) return;
      const dx = e.clientX - drag.x;
      if (Math.abs(dx) > 3) { drag.moved = true; wave.classList.add('dragging'); }
      if (!drag.moved) return;
      const d = dx / p.width * (drag.t1 - drag.t0);
      setView(drag.t0 - d, drag.t1 - d);
    });
    wave.addEventListener('pointerleave', () => { pointerTime = null; cursors.setPointer(null); });
    wave.addEventListener('pointerup', (e) => {
      if (!drag) return;
      const p = plot();
      if (!drag.moved) {
        const y = e.clientY - p.top;
        // A click on the ruler sets cursor A (with Shift: B).
        if (y < rowY.axis[0] + rowY.axis[1]) cursors.set(e.shiftKey ? 'b' : 'a', timeAt(e.clientX));
        else clickBox(e.clientX - p.left + labelW, y);
      }
      drag = null;
      wave.classList.remove('dragging');
    });
    let overDrag = false;
    const overviewTo = (e) => {
      const r = over.getBoundingClientRect();
      const t = start + (e.clientX - r.left - over.clientLeft - 4) / (over.clientWidth - 8) * (end - start);
      const span = view.t1 - view.t0;
      setView(t - span / 2, t + span / 2);
    };
    over.addEventListener('pointerdown', (e) => { overDrag = true; over.setPointerCapture(e.pointerId); overviewTo(e); });
    over.addEventListener('pointermove', (e) => { if (overDrag) overviewTo(e); });
    over.addEventListener('pointerup', () => { overDrag = false; });
    $('zoom-in').addEventListener('click', () => zoomKey(2));
    $('zoom-out').addEventListener('click', () => zoomKey(0.5));
    $('zoom-fit').addEventListener('click', fit);
    $('zoom-all').addEventListener('click', whole);
    $('pan-left').addEventListener('click', () => pan(-0.25));
    $('pan-right').addEventListener('click', () => pan(0.25));
    $('help-button').addEventListener('click', () => help.toggle());
    // Where a key puts a cursor or the zero: the pointer, else the middle.
    const here = () => (pointerTime !== null ? pointerTime : (view.t0 + view.t1) / 2);
    // The row before or after the chosen one (records and blocks alike).
    const step = (d) => {
      const rows = model.rows, r = list.selectedRow(), n = rows.n;
      if (!n) return;
      list.choose(rows.ref(r < 0 ? (d > 0 ? 0 : n - 1) : Math.min(n - 1, Math.max(0, r + d))), true);
    };
    document.addEventListener('keydown', (e) => {
      if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) {
        if (e.key === 'Escape' && e.target instanceof HTMLInputElement) e.target.blur();
        return;
      }
      const keys = {
        '+': () => zoomKey(2), '=': () => zoomKey(2), '-': () => zoomKey(0.5), '_': () => zoomKey(0.5), '0': whole, f: fit,
        ArrowLeft: () => pan(-0.25), ArrowRight: () => pan(0.25),
        Home: () => setView(start, start + (view.t1 - view.t0)), End: () => setView(end - (view.t1 - view.t0), end),
        n: () => list.stepProblem(1), N: () => list.stepProblem(-1), p: () => list.toggleProblemsOnly(),
        '/': () => $('filter').focus(),
        ArrowDown: () => step(1), ArrowUp: () => step(-1),
        a: () => cursors.set('a', here()), b: () => cursors.set('b', here()),
        z: () => cursors.set('zero', here()), Z: () => cursors.set('zero', null),
        Escape: () => { if (help.shown()) help.toggle(false); else { cursors.set('a', null); cursors.set('b', null); } },
        '?': () => help.toggle(),
      };
      const f = keys[e.key];
      if (!f) return;
      e.preventDefault();
      f();
    });
    window.addEventListener('resize', () => page.draw());
  }

  return { attach, zoomKey, pointer: () => pointerTime };
});
