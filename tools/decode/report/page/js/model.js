// The page's records as a whole: its own list, the frames (the list itself
// in frame mode; those beside the data bytes in byte mode), the timeline's
// frames and blocks, the records with a problem; and references to a record
// wherever it is.
define('model', () => {
  const data = use('data');
  const { lowerBound, inflate } = use('bytes');
  const F = use('format');
  const { RecordList, loadFrames, loadRuns, loadProblems } = use('records');
  const waveform = use('waveform');

  const frameMode = data.mode === 'frames';
  const start = data.start, end = Math.max(data.end, data.start + 1);
  const meanings = [];
  const list = new RecordList(data.list, meanings);
  // The frames with their text: the list, or those beside the data bytes.
  const frameList = frameMode ? list : data.frameList ? new RecordList(data.frameList, meanings) : null;
  const model = {
    frameMode, start, end, list, frameList, meanings,
    frames: null, runs: null, problems: null,
    extent: [start, end], // from the first record's start to the last one's end
  };

  // A reference to a record: a row of the list ('list'), a frame of a page
  // of data bytes ('frame', a position in frameList), or a frame the
  // timeline has without its text ('light', its index among the frames).
  const ref = (kind, pos) => ({ kind, pos });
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
  // The index, time and kind byte of a referenced record.
  model.recordOf = (r) => {
    if (r.kind === 'light') {
      const f = model.frames;
      return { index: r.pos, time: f.time[r.pos], span: f.span[r.pos], kind: f.kind[r.pos] & ~F.frameProblem, cmd: f.cmd[r.pos] };
    }
    const l = model.listOf(r);
    return { index: l.index[r.pos], time: l.time[r.pos], span: l.span[r.pos], kind: l.kind[r.pos], cmd: l.cmd[r.pos] };
  };

  // The reference of a record with a problem (the problems are those of the
  // frames; of the data bytes on a page of data bytes without its frames).
  model.problemRef = (index) => {
    if (frameMode || frameList) return model.frameRef(index);
    const pos = list.listedPos(index);
    return pos >= 0 ? ref('list', pos) : null;
  };
  // The index among the problems' records of a reference, or -1.
  model.problemIndexOf = (r) => (frameMode || frameList ? model.frameIndexOf(r) : r.kind === 'list' ? list.index[r.pos] : -1);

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
    ]);
    meanings.push(...JSON.parse(new TextDecoder().decode(meaningBytes)));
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
    if (a < b) model.extent = [a, b];
  }
  model.load = load;
  return model;
});
