// The record list: a window of rows over the listed records (or those the
// filter keeps), the filter, and the selected record with the timeline on it.
define('list', () => {
  const data = use('data'), page = use('page');
  const { exactTime } = use('time');
  const { shown, fmtCount } = use('text');
  const { lowerBound } = use('bytes');
  const model = use('model');
  const { view, setView, recordBox } = use('view');
  const F = use('format');
  const { list, problems } = model;
  const $ = (id) => document.getElementById(id);

  const listEl = $('list'), rowsEl = $('rows'), sizer = $('sizer');
  const rowH = 22;
  let loaded = false;
  let filtered = null; // positions shown, or null: all
  page.selected = -1;
  const shownCount = () => (filtered ? filtered.length : list.n);
  const shownAt = (i) => (filtered ? filtered[i] : i);
  // Browsers cap an element's height: past that, the scroll bar is scaled.
  const maxHeight = 8e6;
  function layoutList() {
    const n = shownCount();
    sizer.style.height = Math.min(n * rowH, maxHeight) + 'px';
    renderRows();
    const records = (k) => `${fmtCount(k)} record${k === 1 ? '' : 's'}`;
    $('shown').textContent = filtered ? `${fmtCount(n)} of ${records(list.n)}` : records(n) +
      (list.n < data.counts.records ? ` listed of ${fmtCount(data.counts.records)}` : '');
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
  function meaningText(m) {
    if (!m) return ['', '', ''];
    const name = [m.c, m.n].filter(Boolean).join(' ') + (m.r ? ` → ${m.r}` : '');
    const fields = (m.f || []).map(([k, v]) => `${k}=${v}`).join(', ');
    return [name, fields, (m.p || []).join(', ')];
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
    for (let i = first; i < first + count; i++) {
      const pos = shownAt(i);
      const d = model.rowDetail(pos);
      const [name, fields, probs] = meaningText(model.meaningById(d.meaning));
      const row = document.createElement('div');
      row.className = 'row' + (pos === page.selected ? ' sel' : '') + (probs ? ' problem' : '');
      row.style.top = rowTop(i) + 'px';
      row.dataset.pos = pos;
      row.dataset.record = list.index[pos];
      const cells = ['c-n', 'c-t', 'c-x', 'c-m', 'c-f', 'c-p'].map((cls) => {
        const s = document.createElement('span'); s.className = cls; row.append(s); return s;
      });
      cells[0].textContent = list.index[pos];
      cells[1].textContent = exactTime(list.time[pos]);
      textSpans(cells[2], d.text, d.marks);
      cells[2].title = shown(d.text);
      cells[3].textContent = name; cells[3].title = name;
      cells[4].textContent = fields; cells[4].title = fields;
      cells[5].textContent = probs;
      rowsEl.append(row);
    }
  }
  page.renderRows = renderRows;
  listEl.addEventListener('scroll', renderRows);
  rowsEl.addEventListener('click', (e) => {
    const row = e.target.closest('.row');
    if (row) select(+row.dataset.pos, true);
  });

  function rowText(pos, d) {
    const [name, fields, probs] = meaningText(model.meaningById(d.meaning));
    return `${list.index[pos]} ${exactTime(list.time[pos])} ${shown(d.text)} ${name} ${fields} ${probs}`.toLowerCase();
  }
  // The text of every listed record, one string a chunk, for the filter.
  function searchIndex() {
    if (list.search) return list.search;
    list.search = list.chunks.map((meta, c) => {
      const rows = model.chunkDetail(c, false);
      const offsets = new Uint32Array(meta.count + 1);
      const parts = [];
      let length = 0;
      for (let k = 0; k < meta.count; k++) {
        offsets[k] = length;
        const text = rowText(meta.start + k, rows[k]) + '\n';
        parts.push(text);
        length += text.length;
      }
      offsets[meta.count] = length;
      return { s: parts.join(''), offsets, start: meta.start };
    });
    return list.search;
  }
  function applyFilter() {
    const words = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean);
    if (!words.length) { filtered = null; layoutList(); return; }
    const out = [];
    for (const c of searchIndex()) {
      let at = 0;
      for (;;) {
        const hit = c.s.indexOf(words[0], at);
        if (hit < 0) break;
        const k = lowerBound(c.offsets, c.offsets.length, hit + 1) - 1;
        const row = c.s.slice(c.offsets[k], c.offsets[k + 1]);
        if (words.every((w) => row.includes(w))) out.push(c.start + k);
        at = c.offsets[k + 1];
      }
    }
    filtered = Uint32Array.from(out.sort((x, y) => x - y));
    listEl.scrollTop = 0;
    layoutList();
  }
  $('filter').addEventListener('input', applyFilter);

  function scrollToRow(pos) {
    let i = pos;
    if (filtered) { i = lowerBound(filtered, filtered.length, pos); if (filtered[i] !== pos) return false; }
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

  // The record at listed position `pos`: its row chosen, the timeline on it.
  function select(pos, centre) {
    if (pos < 0 || pos >= list.n) return;
    page.selected = pos;
    if (!scrollToRow(pos)) { $('filter').value = ''; filtered = null; layoutList(); scrollToRow(pos); }
    else renderRows();
    if (centre) centreOn(pos);
    else page.draw();
    const d = model.rowDetail(pos);
    $('status').textContent = `#${list.index[pos]}  ${exactTime(list.time[pos])}  ${shown(d.text)}`;
  }
  function listedBox(pos) {
    const kind = list.kind[pos];
    return recordBox(list.time[pos], list.span[pos], model.edgesOf(kind), (kind & F.kindByte) !== 0);
  }
  function centreOn(pos) {
    const [a, b] = listedBox(pos);
    let span = view.t1 - view.t0;
    // Zoom in where the record would be hard to see, out where it would not fit.
    if ((b - a) / span < 0.02 || b - a > span * 0.9) span = (b - a) * 4;
    const c = (a + b) / 2;
    setView(c - span / 2, c + span / 2);
  }
  function showProblem(code) {
    for (let i = 0; i < problems.n; i++) {
      if (code && !problems.codes[i].includes(code)) continue;
      const pos = model.listedPos(problems.index[i]);
      if (pos >= 0) { select(pos, true); return; }
    }
  }
  function nextProblem() {
    const mid = page.selected >= 0 ? list.index[page.selected] : -1;
    for (let i = 0; i < problems.n; i++) {
      if (problems.index[i] <= mid) continue;
      const pos = model.listedPos(problems.index[i]);
      if (pos >= 0) { select(pos, true); return; }
    }
    showProblem(null);
  }

  function start() {
    loaded = true;
    layoutList();
    new ResizeObserver(() => renderRows()).observe(listEl);
  }

  return { start, select, showProblem, nextProblem, shownCount, listedBox };
});
