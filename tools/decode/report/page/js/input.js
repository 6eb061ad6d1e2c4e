// What the user does: the wheel, drags and clicks on the timeline and its
// overview, the toolbar's buttons and the keys.
define('input', () => {
  const model = use('model');
  const { view, setView, fit, zoom, pan } = use('view');
  const { wave, over, plot, timeAt, labelW } = use('layout');
  const { hit } = use('boxes');
  const { select, nextProblem } = use('list');
  const page = use('page');
  const { start, end, list, runs } = model;
  const $ = (id) => document.getElementById(id);

  function clickBox(x, y) {
    const rec = hit(x, y);
    if (!rec) return;
    if (rec.pos >= 0) { select(rec.pos, false); return; }
    const pos = model.listedPos(rec.record);
    if (pos >= 0) { select(pos, false); return; }
    $('status').textContent = rec.block !== undefined
      ? `CMD${runs.cmd[rec.block]} ARG(0x${runs.arg[rec.block].toString(16).toUpperCase().padStart(8, '0')}): ${runs.count[rec.block]} bytes from record #${rec.record}` +
        (model.listedPos(rec.record) < 0 ? ' (not in the list; zoom in for its bytes where listed)' : '')
      : `record #${rec.record} is not in this page's list (see the notes above)`;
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
      if (!drag) return;
      const dx = e.clientX - drag.x;
      if (Math.abs(dx) > 3) { drag.moved = true; wave.classList.add('dragging'); }
      if (!drag.moved) return;
      const d = dx / plot().width * (drag.t1 - drag.t0);
      setView(drag.t0 - d, drag.t1 - d);
    });
    wave.addEventListener('pointerup', (e) => {
      if (!drag) return;
      const p = plot();
      if (!drag.moved) clickBox(e.clientX - p.left + labelW, e.clientY - p.top);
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
    $('zoom-in').addEventListener('click', () => zoom(2));
    $('zoom-out').addEventListener('click', () => zoom(0.5));
    $('zoom-fit').addEventListener('click', fit);
    $('pan-left').addEventListener('click', () => pan(-0.25));
    $('pan-right').addEventListener('click', () => pan(0.25));
    $('next-problem').addEventListener('click', nextProblem);
    document.addEventListener('keydown', (e) => {
      if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey) return;
      const keys = {
        '+': () => zoom(2), '=': () => zoom(2), '-': () => zoom(0.5), '_': () => zoom(0.5), '0': fit,
        ArrowLeft: () => pan(-0.25), ArrowRight: () => pan(0.25),
        Home: () => setView(start, start + (view.t1 - view.t0)), End: () => setView(end - (view.t1 - view.t0), end),
        n: nextProblem, '/': () => $('filter').focus(),
        ArrowDown: () => select(Math.min(list.n - 1, page.selected + 1), true),
        ArrowUp: () => select(Math.max(0, page.selected - 1), true),
      };
      const f = keys[e.key];
      if (!f) return;
      e.preventDefault();
      f();
    });
    window.addEventListener('resize', () => page.draw());
  }

  return { attach };
});
