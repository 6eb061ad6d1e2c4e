// The page's records as a whole: its own list, the frames (the list itself
// in frame mode; those beside the data bytes in byte mode), the timeline's
// frames and blocks of data bytes, the data blocks (a page of frames), the
// busy after R1b responses, the records and blocks with a problem; the rows
// of the list (the records, and on a page of frames the data blocks among
// them by time, as mmc-decode writes them); and references to a record or a
// block wherever it is.
define('model', () => {
  const data = use('data');
  const { lowerBound, inflate } = use('bytes');
  const F = use('format');
  const { RecordList, BlockList, loadFrames, loadRuns, loadBusies, loadProblems } = use('records');
  const waveform = use('waveform');

  const frameMode = data.mode === 'frames';
  const start = data.start, end = Math.max(data.end, data.start + 1);
  const meanings = [];
  const list = new RecordList(data.list, meanings);
  // The frames with their text: the list, or those beside the data bytes.
  const frameList = frameMode ? list : data.frameList ? new RecordList(data.frameList, meanings) : null;
  const blocks = new BlockList(frameMode ? data.blocks : null, meanings);
  const model = {
    frameMode, start, end, list, frameList, meanings, blocks,
    frames: null, runs: null, problems: null, busies: null, issues: null, rows: null,
    extent: [start, end], // from the first record's start to the last one's end
  };

  // A reference to a record: a row of the list ('list'), a frame of a page
  // of data bytes ('frame', a position in frameList), or a frame the
  // timeline has without its text ('light', its index among the frames); or
  // to a data block ('block', its position in blocks).
  const ref = (kind, pos) => ({ kind, pos });
  model.blockRef = (pos) => ref('block', pos);
  model.listOf = (r) => (r.kind === 'list' ? list : r.kind === 'frame' ? frameList : null);
  model.sameRef = (a, b) => !!a && !!b && a.kind === b.kind && a.pos === b.pos;
  // The reference of frame `index` (an index among the frames).
  model.frameRef = (index) => {
    const pos = frameList ? frameList.listedPos(index) : -1;
    if (pos >= 0) return ref(frameMode ? 'list' : 'frame', pos);
    return ref('light', index);
  };
  model.listRef = (pos) => ref('list', pos);
  // The frame index of a reference, or -1 (a data byte).
  model.frameIndexOf = (r) => {
    if (r.kind === 'light') return r.pos;
    if (r.kind === 'frame' || frameMode) return model.listOf(r).index[r.pos];
    return -1;
  };
  // The index, time and kind byte of a referenced record (of a block: its
  // number, start, and its span to its end bit).
  model.recordOf = (r) => {
    if (r.kind === 'block') return { index: blocks.number[r.pos], time: blocks.time[r.pos], span: blocks.end[r.pos] - blocks.time[r.pos], kind: 0, cmd: 0 };
    if (r.kind === 'light') {
      const f = model.frames;
      return { index: r.pos, time: f.time[r.pos], span: f.span[r.pos], kind: f.kind[r.pos] & ~F.frameProblem, cmd: f.cmd[r.pos] };
    }
    const l = model.listOf(r);
    return { index: l.index[r.pos], time: l.time[r.pos], span: l.span[r.pos], kind: l.kind[r.pos], cmd: l.cmd[r.pos] };
  };

  // The clock edges a data block spans, from its start bit to its end bit:
  // the start bit, its data (a cut block's: as far as its whole bytes), the
  // CRC16 and the end bit (a cut block has neither).
  model.dataEdges = (pos) => Math.ceil(blocks.length[pos] * 8 / blocks.width[pos]);
  model.blockEdges = (pos) => 1 + model.dataEdges(pos) + (blocks.crcLines[pos] ? 17 : 0);

  // The reference of a record with a problem (the problems are those of the
  // frames; of the data bytes on a page of data bytes without its frames).
  model.problemRef = (index) => {
    if (frameMode || frameList) return model.frameRef(index);
    const pos = list.listedPos(index);
    return pos >= 0 ? ref('list', pos) : null;
  };
  // The index among the problems' records of a reference, or -1.
  model.problemIndexOf = (r) => (r.kind === 'block' ? -1 : frameMode || frameList ? model.frameIndexOf(r) : r.kind === 'list' ? list.index[r.pos] : -1);

  // The records and the data blocks with a problem, in time order: issue i
  // is problem record issues.at[i] (a position among model.problems) where
  // issues.block[i] < 0, else the block at that position.
  function makeIssues() {
    const p = model.problems;
    const bad = [];
    for (let b = 0; b < blocks.n; b++) { const m = blocks.meaningOf(b); if (m && m.p) bad.push(b); }
    const n = p.n + bad.length;
    const issues = { n, time: new Float64Array(n), at: new Int32Array(n), block: new Int32Array(n),
      ofProblem: new Int32Array(p.n), ofBlock: new Map() };
    let i = 0, j = 0;
    for (let k = 0; k < n; k++) {
      // A block before the frames that start after its start bit.
      if (j < bad.length && (i >= p.n || blocks.time[bad[j]] < p.time[i])) {
        issues.time[k] = blocks.time[bad[j]]; issues.at[k] = -1; issues.block[k] = bad[j]; issues.ofBlock.set(bad[j], k); j++;
      } else {
        issues.time[k] = p.time[i]; issues.at[k] = i; issues.block[k] = -1; issues.ofProblem[i] = k; i++;
      }
    }
    issues.ref = (k) => (issues.block[k] >= 0 ? model.blockRef(issues.block[k]) : model.problemRef(p.index[issues.at[k]]));
    issues.codes = (k) => (issues.block[k] >= 0 ? blocks.meaningOf(issues.block[k]).p : p.codes[issues.at[k]]);
    // The issue of a reference, or -1.
    issues.of = (r) => {
      if (r.kind === 'block') { const k = issues.ofBlock.get(r.pos); return k === undefined ? -1 : k; }
      const idx = model.problemIndexOf(r);
      if (idx < 0) return -1;
      const q = lowerBound(p.index, p.n, idx);
      return q < p.n && p.index[q] === idx ? issues.ofProblem[q] : -1;
    };
    return issues;
  }

  // The rows of the list: its records, and on a page of frames the blocks
  // among them, each before the first frame that starts after its start bit
  // (as mmc-decode --format jsonl writes them). Row i is list position
  // rows.pos[i] where rows.block[i] is 0, else block rows.pos[i].
  function makeRows() {
    const n = list.n + blocks.n;
    const rows = { n, pos: new Uint32Array(n), block: new Uint8Array(n), ofList: new Uint32Array(list.n), ofBlock: new Uint32Array(blocks.n) };
    let i = 0, j = 0;
    for (let k = 0; k < n; k++) {
      if (j < blocks.n && (i >= list.n || blocks.time[j] < list.time[i])) {
        rows.pos[k] = j; rows.block[k] = 1; rows.ofBlock[j++] = k;
      } else {
        rows.pos[k] = i; rows.ofList[i++] = k;
      }
    }
    rows.ref = (k) => (rows.block[k] ? model.blockRef(rows.pos[k]) : model.listRef(rows.pos[k]));
    // The row of a reference, or -1 (a record the list does not have).
    rows.of = (r) => (r.kind === 'list' ? rows.ofList[r.pos] : r.kind === 'block' ? rows.ofBlock[r.pos] : -1);
    return rows;
  }

  // The problem codes of frame `index` (an index among the frames), or null.
  model.problemsOf = (index) => {
    const p = model.problems;
    const i = lowerBound(p.index, p.n, index);
    return i < p.n && p.index[i] === index ? p.codes[i] : null;
  };

  async function load() {
    const [meaningBytes] = await Promise.all([
      inflate(data.meanings),
      list.load(),
      frameList && frameList !== list ? frameList.load() : null,
      waveform.load(),
      loadFrames(data.frames).then((f) => { model.frames = f; }),
      loadRuns(data.runs).then((r) => { model.runs = r; }),
      loadProblems(data.problems, data.problemCodes).then((p) => { model.problems = p; }),
      blocks.load(),
      loadBusies(data.busies).then((b) => { model.busies = b; }),
    ]);
    meanings.push(...JSON.parse(new TextDecoder().decode(meaningBytes)));
    model.rows = makeRows();
    model.issues = makeIssues();
    // Where the records are: the view "Fit" shows.
    let a = Infinity, b = -Infinity;
    const f = model.frames, r = model.runs;
    if (f.n) { a = Math.min(a, f.time[0]); b = Math.max(b, f.time[f.n - 1] + Math.max(0, f.span[f.n - 1])); }
    if (r.n) { a = Math.min(a, r.time[0] - r.length[0] / Math.max(1, r.count[0] - 1)); b = Math.max(b, r.time[r.n - 1] + r.length[r.n - 1]); }
    if (list.n) {
      const first = list.extent(0), last = list.extent(list.n - 1);
      a = Math.min(a, first ? first[0] : list.time[0]);
      b = Math.max(b, last ? last[1] : list.time[list.n - 1]);
    }
    if (blocks.n) { a = Math.min(a, blocks.time[0]); b = Math.max(b, blocks.lastEnd(blocks.n - 1)); }
    if (a < b) model.extent = [a, b];
  }
  model.load = load;
  return model;
});
