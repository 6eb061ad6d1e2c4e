// The record list: a window of rows over the listed records and (a page of
// frames) the data blocks among them (or those the filter keeps), the
// filter and the problems-only view, and the selected record with the
// timeline on it.
define('list', () => {
  const data = use('data'), page = use('page');
  const { exactTime } = use('time');
  const { shown, fmtCount } = use('text');
  const { lowerBound } = use('bytes');
  const model = use('model');
  const { view, setView, recordBox, blockBox } = use('view');
  const search = use('search');
  const { edgesOf } = use('records');
  const F = use('format');
  const { list, blocks } = model;
  const rowsOf = () => model.rows; // once loaded
  const $ = (id) => document.getElementById(id);

  const listEl = $('list'), rowsEl = $('rows'), sizer = $('sizer');
  const rowH = 22;
  let loaded = false;
  let filtered = null; // rows shown, or null: all
  let problemsOnly = false;
  page.selection = null; // a reference (model.js), or null
  const shownCount = () => (filtered ? filtered.length : rowsOf().n);
  const shownAt = (i) => (filtered ? filtered[i] : i);
  // Whether the filter shows a record or block (only the list's rows are filtered).
  page.passes = (ref) => {
    const row = filtered ? rowsOf().of(ref) : -1;
    if (row < 0) return true;
    const i = lowerBound(filtered, filtered.length, row);
    return filtered[i] === row;
  };
  const selectedPos = () => (page.selection && page.selection.kind === 'list' ? page.selection.pos : -1);
  const selectedRow = () => (page.selection ? rowsOf().of(page.selection) : -1);

  // Browsers cap an element's height: past that, the scroll bar is scaled.
  const maxHeight = 8e6;
  function layoutList() {
    const n = shownCount();
    sizer.style.height = Math.min(n * rowH, maxHeight) + 'px';
    renderRows();
    const records = (k) => `${fmtCount(k)} record${k === 1 ? '' : 's'}`;
    const dataBlocks = (k) => `${fmtCount(k)} data block${k === 1 ? '' : 's'}`;
    let text;
    if (filtered) text = `${fmtCount(n)} of ${blocks.n ? `${fmtCount(rowsOf().n)} rows` : records(list.n)}`;
    else {
      text = records(list.n) + (list.n < data.counts.records ? ` listed of ${fmtCount(data.counts.records)}` : '');
      if (blocks.n) text += `, ${dataBlocks(blocks.n)}` + (blocks.n < blocks.all ? ` of ${fmtCount(blocks.all)}` : '');
    }
    if (search.status.running) text += ' (searching…)';
    const sel = page.selection;
    if (sel && rowsOf().of(sel) >= 0 && !page.passes(sel))
      text += ` · ${sel.kind === 'block' ? 'block B' + blocks.number[sel.pos] : '#' + list.index[sel.pos]} is hidden by the filter`;
    $('shown').textContent = text;
  }
  function firstRowShown() {
    const n = shownCount(), visible = Math.ceil(listEl.clientHeight / rowH);
    if (n * rowH <= maxHeight) return Math.floor(listEl.scrollTop / rowH);
    const f = listEl.scrollTop / Math.max(1, maxHeight - listEl.clientHeight);
    return Math.floor(f * Math.max(0, n - visible));
  }
  function rowTop(i) {
    const n = shownCount();
    if (n * rowH <= maxHeight) return i * rowH;
    return listEl.scrollTop + (i - firstRowShown()) * rowH;
  }
  function textSpans(el, text, marks) {
    // The text in the colours of the plug-in's attributes.
    let at = 0, code = 0;
    const put = (to) => {
      if (to <= at) return;
      const s = document.createElement('span');
      if (code) s.className = 'a' + code;
      s.textContent = shown(text.slice(at, to));
      el.append(s);
      at = to;
    };
    for (const [off, c] of marks) { put(off); code = c; }
    put(text.length);
  }
  function renderRows() {
    if (!loaded) return;
    const first = firstRowShown();
    const n = shownCount();
    const count = Math.min(n - first, Math.ceil(listEl.clientHeight / rowH) + 2);
    rowsEl.textContent = '';
    const selected = selectedRow();
    const rows = rowsOf();
    for (let i = first; i < first + count; i++) {
      const r = shownAt(i);
      const isBlock = rows.block[r] === 1, pos = rows.pos[r];
      const [name, fields, probs] = search.meaningText(isBlock ? blocks.meaningOf(pos) : list.meaningOf(pos));
      const row = document.createElement('div');
      row.className = 'row' + (r === selected ? ' sel' : '') + (probs ? ' problem' : '') + (isBlock ? ' data' : '');
      row.style.top = rowTop(i) + 'px';
      row.dataset.row = r;
      const cells = ['c-n', 'c-t', 'c-x', 'c-m', 'c-p', 'c-f'].map((cls) => {
        const s = document.createElement('span'); s.className = cls; row.append(s); return s;
      });
      if (isBlock) {
        row.dataset.block = blocks.number[pos];
        cells[0].textContent = 'B' + blocks.number[pos];
        cells[1].textContent = exactTime(blocks.time[pos]);
        cells[2].textContent = blocks.text[pos];
        cells[2].title = blocks.text[pos];
      } else {
        const d = list.rowDetail(pos);
        row.dataset.pos = pos;
        row.dataset.record = list.index[pos];
        cells[0].textContent = list.index[pos];
        cells[1].textContent = exactTime(list.time[pos]);
        textSpans(cells[2], d.text, d.marks);
        cells[2].title = shown(d.text);
      }
      cells[3].textContent = name; cells[3].title = name;
      cells[4].textContent = probs;
      cells[5].textContent = fields; cells[5].title = fields;
      rowsEl.append(row);
    }
  }

  // The problems column as wide as the longest it shows, in characters.
  function sizeProblemsColumn() {
    let longest = 'problems'.length;
    for (const m of model.meanings) if (m.p) longest = Math.max(longest, m.p.join(', ').length);
    document.documentElement.style.setProperty('--problems-ch', longest + 1);
  }

  // The filter: what is typed, and the problems-only view; run a slice at a
  // time, the rows shown as they are found.
  function applyFilter() {
    const typed = $('filter').value;
    $('problems-only').setAttribute('aria-pressed', String(problemsOnly));
    if (!typed.trim() && !problemsOnly) {
      search.stop();
      filtered = null;
      layoutList();
      page.draw();
      return;
    }
    const source = search.rowSource(list, blocks, rowsOf());
    const keep = problemsOnly ? (i) => { const m = source.meaningOf(i); return !!(m && m.p); } : () => true;
    let scrolled = false;
    search.run(source, typed, keep, (found, finished) => {
      filtered = Uint32Array.from(found);
      if (!scrolled) { listEl.scrollTop = 0; scrolled = true; }
      if (finished || found.length < 200) layoutList();
      else renderRows();
      if (finished) { layoutList(); page.draw(); page.problemCount(); }
    });
  }
  $('filter').addEventListener('input', applyFilter);
  function toggleProblemsOnly(on) {
    problemsOnly = on === undefined ? !problemsOnly : on;
    applyFilter();
  }
  $('problems-only').addEventListener('click', () => toggleProblemsOnly());

  // Row i of what is shown for row `r`, or -1 if the filter hides it.
  function shownIndex(r) {
    if (!filtered) return r;
    const i = lowerBound(filtered, filtered.length, r);
    return filtered[i] === r ? i : -1;
  }
  function scrollToRow(r) {
    const i = shownIndex(r);
    if (i < 0) return false;
    const n = shownCount();
    if (n * rowH <= maxHeight) {
      const top = i * rowH;
      if (top < listEl.scrollTop || top + rowH > listEl.scrollTop + listEl.clientHeight)
        listEl.scrollTop = Math.max(0, top - listEl.clientHeight / 2);
    } else {
      const visible = Math.ceil(listEl.clientHeight / rowH);
      listEl.scrollTop = (Math.max(0, i - visible / 2) / Math.max(1, n - visible)) * (maxHeight - listEl.clientHeight);
    }
    renderRows();
    return true;
  }

  // Where a referenced record (or block) is on the timeline, in host time: its box.
  function boxOf(ref) {
    if (ref.kind === 'block') return blockBox(ref.pos);
    const r = model.recordOf(ref);
    if (ref.kind !== 'light' && model.listOf(ref).isByte(ref.pos)) return recordBox(r.time, r.span, 8, true);
    return recordBox(r.time, r.span, edgesOf(r.kind), false);
  }
  function centreOn(ref) {
    const [a, b] = boxOf(ref);
    let span = view.t1 - view.t0;
    // Zoom in where the record would be hard to see, out where it would not fit.
    if ((b - a) / span < 0.02 || b - a > span * 0.9) span = (b - a) * 4;
    const c = (a + b) / 2;
    setView(c - span / 2, c + span / 2);
  }

  // A record chosen: its row (if the list has it and the filter shows it:
  // the filter stays as it is), the timeline on it if asked, its detail.
  function choose(ref, centre) {
    if (!ref) return;
    page.selection = ref;
    if (rowsOf().of(ref) >= 0) scrollToRow(rowsOf().of(ref));
    renderRows();
    layoutList();
    if (centre) centreOn(ref);
    else page.draw();
    page.showDetail(ref);
    page.problemCount();
    const r = model.recordOf(ref);
    const l = model.listOf(ref);
    $('status').textContent = ref.kind === 'block' ? `B${r.index}  ${exactTime(r.time)}  ${blocks.text[ref.pos]}`
      : `#${r.index}  ${exactTime(r.time)}  ${l ? shown(l.rowDetail(ref.pos).text) : ''}`;
    const hash = ref.kind === 'list' ? `#r=${r.index}` : ref.kind === 'frame' || ref.kind === 'light' ? `#f=${r.index}`
      : ref.kind === 'block' ? `#b=${r.index}` : '';
    if (hash && location.hash !== hash) history.replaceState(null, '', hash);
  }
  const select = (pos, centre) => { if (pos >= 0 && pos < list.n) choose(model.listRef(pos), centre); };

  // ---- the records and blocks with a problem: previous and next from the
  // one chosen (or the view), "k of n", among those the filter shows.

  const issues = () => model.issues;
  const issuePasses = (i) => {
    const ref = issues().ref(i);
    return !!ref && page.passes(ref);
  };
  // Position among the issues of the chosen record (or where the view is).
  function problemCursor() {
    const p = issues();
    if (page.selection) {
      const k = p.of(page.selection);
      if (k >= 0) return { at: k, exact: true };
      const t = model.recordOf(page.selection).time;
      return { at: lowerBound(p.time, p.n, t), exact: false };
    }
    return { at: lowerBound(p.time, p.n, view.t0), exact: false };
  }
  function stepProblem(dir) {
    const p = issues();
    const { at, exact } = problemCursor();
    let i = dir > 0 ? (exact ? at + 1 : at) : at - 1;
    while (i >= 0 && i < p.n && !issuePasses(i)) i += dir;
    if (i < 0 || i >= p.n) {
      $('status').textContent = dir > 0 ? 'No later problem.' : 'No earlier problem.';
      problemCount();
      return false;
    }
    const ref = p.ref(i);
    if (ref) choose(ref, true);
    return true;
  }
  function showProblem(code) {
    const p = issues();
    for (let i = 0; i < p.n; i++) {
      if (code && !p.codes(i).includes(code)) continue;
      const ref = p.ref(i);
      if (ref) { choose(ref, true); return; }
    }
  }
  // "k of n": the chosen record among the problems the filter shows.
  function problemCount() {
    const p = issues();
    let n = 0, k = 0;
    const { at, exact } = problemCursor();
    for (let i = 0; i < p.n; i++) {
      if (!issuePasses(i)) continue;
      n++;
      if (i < at || (i === at && exact)) k = n;
    }
    const el = $('problem-count');
    el.textContent = n === 0 ? 'no problems' : exact ? `problem ${k} of ${n}` : `${n} problem${n === 1 ? '' : 's'}`;
    $('prev-problem').disabled = n === 0;
    $('next-problem').disabled = n === 0;
    return { k: exact ? k : 0, n };
  }
  page.problemCount = problemCount;

  // A link to a record in the page's address: #r=N (the list), #f=N (a
  // frame), #b=N (a data block).
  function followHash() {
    const m = /^#([rfb])=(\d+)$/.exec(location.hash);
    if (!m) return false;
    const index = +m[2];
    if (m[1] === 'b') {
      const pos = blocks.posOf(index);
      if (pos < 0) return false;
      choose(model.blockRef(pos), true);
      return true;
    }
    if (m[1] === 'r') {
      const pos = list.listedPos(index);
      if (pos < 0) return false;
      choose(model.listRef(pos), true);
      return true;
    }
    if (!model.frames || index >= model.frames.n) return false;
    choose(model.frameRef(index), true);
    return true;
  }
  window.addEventListener('hashchange', followHash);

  listEl.addEventListener('scroll', renderRows);
  rowsEl.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (row) choose(rowsOf().ref(+row.dataset.row), true);
  });
  $('prev-problem').addEventListener('click', () => stepProblem(-1));
  $('next-problem').addEventListener('click', () => stepProblem(1));

  function start() {
    loaded = true;
    sizeProblemsColumn();
    layoutList();
    problemCount();
    new ResizeObserver(() => renderRows()).observe(listEl);
  }

  // The shown rows that are records (their list positions), or blocks (their positions among the blocks).
  const filteredOf = (block) => (filtered ? [...filtered].filter((r) => rowsOf().block[r] === block).map((r) => rowsOf().pos[r]) : null);
  return { start, select, choose, showProblem, stepProblem, problemCount, shownCount, boxOf, followHash,
    toggleProblemsOnly, applyFilter, selectedPos, selectedRow, filteredRows: () => filteredOf(0), filteredBlocks: () => filteredOf(1) };
});
