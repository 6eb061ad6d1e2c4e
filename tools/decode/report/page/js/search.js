// The list's filter: words and fields typed, matched against the listed
// records and data blocks, a slice at a time so that typing never waits for
// a long list.
//
//   read block          rows whose text holds every word (number, time,
//                       annotation, name, fields, problems)
//   problem:crc7        rows with that problem (problem: alone: any)
//   cmd:ACMD41 cmd:17   rows of that command (a command and its responses)
//   name:read resp:R1   by the command's name, the response's type
//   text:CRC7           in the plug-in's annotation only
//   state:tran rca:0x1  by a decoded field's value
define('search', () => {
  const page = use('page');
  const { exactTime } = use('time');
  const { shown } = use('text');
  const { briefFields } = use('records');

  // The terms of what was typed: [{ key, value }], key null for a plain word.
  const keys = new Set(['problem', 'cmd', 'name', 'resp', 'text']);
  function parse(typed) {
    return typed.toLowerCase().split(/\s+/).filter(Boolean).map((word) => {
      const colon = word.indexOf(':');
      if (colon > 0) return { key: word.slice(0, colon), value: word.slice(colon + 1) };
      return { key: null, value: word };
    });
  }

  // The list's columns of a meaning: name, fields, problems.
  function meaningText(m) {
    if (!m) return ['', '', ''];
    const name = [m.c, m.n].filter(Boolean).join(' ') + (m.r ? ` → ${m.r}` : '');
    const fields = briefFields(m).map(([k, v]) => `${k}=${v}`).join(', ');
    return [name, fields, (m.p || []).join(', ')];
  }

  // Whether a meaning satisfies a term with a key (other than text:).
  function meaningHas(m, { key, value }) {
    if (key === 'problem') return !!(m && m.p && m.p.some((p) => p.startsWith(value)));
    if (!m) return false;
    if (key === 'cmd') {
      const c = (m.c || '').toLowerCase();
      return c === value || (/^\d+$/.test(value) && c === 'cmd' + +value);
    }
    if (key === 'name') return (m.n || '').toLowerCase().includes(value);
    if (key === 'resp') return (m.r || '').toLowerCase() === value;
    return !!(m.f && m.f.some(([k, v]) => k === key && v.toLowerCase().includes(value)));
  }

  // The lower-case text of every row of a list, one string a chunk, made
  // when first needed (or ahead, when the page is idle).
  function rowText(list, pos, row) {
    const [name, fields, probs] = meaningText(list.meaningOf(pos));
    return `${list.index[pos]} ${exactTime(list.time[pos])} ${shown(row.text)} ${name} ${fields} ${probs}`.toLowerCase();
  }
  function chunkIndex(list, c) {
    if (!list.search) list.search = [];
    if (list.search[c]) return list.search[c];
    const meta = list.chunks[c];
    const rows = list.chunkDetail(c, false);
    const offsets = new Uint32Array(meta.count + 1);
    const parts = [];
    let length = 0;
    for (let k = 0; k < meta.count; k++) {
      offsets[k] = length;
      const row = rowText(list, meta.start + k, rows[k]) + '\n';
      parts.push(row);
      length += row.length;
    }
    offsets[meta.count] = length;
    // The annotation alone, for text: terms.
    const annotations = rows.map((r) => shown(r.text).toLowerCase());
    return (list.search[c] = { s: parts.join(''), offsets, annotations, start: meta.start });
  }
  // Makes the text of the chunks ahead of use, one chunk a task, when the
  // page is idle.
  function indexAhead(list) {
    const later = window.requestIdleCallback || ((f) => setTimeout(f, 0));
    let c = 0;
    const step = () => {
      if (c >= list.chunks.length) return;
      chunkIndex(list, c++);
      later(step);
    };
    later(step);
  }

  // What the filter looks at, row by row: the list's records, and on a
  // page of frames the data blocks among them (model.rows).
  function rowSource(list, blocks, rows) {
    const blockText = [];
    const listText = (pos) => {
      const c = list.chunkOf[pos], index = chunkIndex(list, c), k = pos - index.start;
      return index.s.slice(index.offsets[k], index.offsets[k + 1]);
    };
    const blockRow = (b) => {
      if (blockText[b] !== undefined) return blockText[b];
      const [name, fields, probs] = meaningText(blocks.meaningOf(b));
      return (blockText[b] = `b${blocks.number[b]} ${exactTime(blocks.time[b])} ${blocks.text[b]} ${name} ${fields} ${probs}`.toLowerCase());
    };
    return {
      n: rows.n,
      meaningIdOf: (i) => (rows.block[i] ? blocks.meaningId[rows.pos[i]] : list.meaningIdOf(rows.pos[i])),
      meaningOf: (i) => (rows.block[i] ? blocks.meaningOf(rows.pos[i]) : list.meaningOf(rows.pos[i])),
      text: (i) => (rows.block[i] ? blockRow(rows.pos[i]) : listText(rows.pos[i])),
      annotation: (i) => {
        if (rows.block[i]) return blocks.text[rows.pos[i]].toLowerCase();
        const pos = rows.pos[i], c = list.chunkOf[pos];
        return chunkIndex(list, c).annotations[pos - list.chunks[c].start];
      },
    };
  }

  // Rows a task looks at, at most: the rest wait for the next task.
  const sliceRows = 32768;
  let generation = 0;
  const status = { running: false, lastSlice: 0, done: Promise.resolve(null) };

  // Runs a filter over the rows of `source` (rowSource): `keep(i)` for rows
  // that pass besides the terms. Calls `progress(rows, finished)` after each
  // slice with the rows found so far, in order. A later run stops an earlier
  // one.
  function run(source, typed, keep, progress) {
    const terms = parse(typed);
    const gen = ++generation;
    const words = terms.filter((t) => t.key === null).map((t) => t.value);
    const texts = terms.filter((t) => t.key === 'text').map((t) => t.value);
    const fields = terms.filter((t) => t.key !== null && t.key !== 'text');
    const cache = fields.map(() => new Map()); // by meaning id
    const fieldsHold = (i) => fields.every((t, k) => {
      const id = source.meaningIdOf(i);
      let v = cache[k].get(id);
      if (v === undefined) cache[k].set(id, (v = meaningHas(source.meaningOf(i), t)));
      return v;
    });
    const out = [];
    let at = 0;
    status.running = true;
    status.lastSlice = 0;
    let finish;
    status.done = new Promise((resolve) => { finish = resolve; });
    const slice = () => {
      if (gen !== generation) { finish(null); return; }
      const from = at, end = Math.min(source.n, at + sliceRows);
      for (; at < end; at++) {
        if (!keep(at) || !fieldsHold(at)) continue;
        if (words.length) { const row = source.text(at); if (!words.every((w) => row.includes(w))) continue; }
        if (texts.length) { const a = source.annotation(at); if (!texts.every((w) => a.includes(w))) continue; }
        out.push(at);
      }
      status.lastSlice = Math.max(status.lastSlice, end - from);
      const finished = at >= source.n;
      if (finished) status.running = false;
      progress(out, finished);
      if (finished) { finish(out.length); return; }
      setTimeout(slice, 0);
    };
    slice();
  }
  // Stops whatever filter runs.
  const stop = () => { generation++; status.running = false; };

  return { parse, meaningText, meaningHas, rowSource, run, stop, status, indexAhead };
});
