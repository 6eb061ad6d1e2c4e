// The records and the waveform the page carries, decoded from the data:
// the listed records (their text, marks, meaning and bits a chunk at a time
// when shown), the frames or blocks of the timeline, the records with a
// problem, the coarse buckets and the detail of the waveform (its chunks
// inflated when first drawn, at most kKeptChunks kept).
define('model', () => {
  const data = use('data'), page = use('page');
  const { inflate, Reader, columns, lowerBound } = use('bytes');
  const { latin1 } = use('text');
  const { tickTime } = use('time');
  const F = use('format');

  const frameMode = data.mode === 'frames';
  const start = data.start, end = Math.max(data.end, data.start + 1);
  const problemCodes = data.problemCodes;
  let meanings = [];

  // The listed records: index, time, span, kind, command.
  const list = {
    n: data.list.count, index: null, time: null, span: null, kind: null, cmd: null,
    chunkOf: null, chunks: [], search: null,
  };
  function loadList(parts) {
    const n = list.n;
    list.index = new Float64Array(n); list.time = new Float64Array(n); list.span = new Float64Array(n);
    list.kind = new Uint8Array(n); list.cmd = new Uint8Array(n); list.chunkOf = new Uint32Array(n);
    let at = 0;
    parts.forEach((bytes, c) => {
      const cols = columns(bytes);
      const meta = list.chunks[c];
      let idx = meta.first, t = 0;
      meta.start = at;
      for (let k = 0; k < meta.count; k++, at++) {
        idx += k === 0 ? 0 : cols[F.listIndex].u() + 1;
        if (k === 0) cols[F.listIndex].u();
        t += cols[F.listTime].s();
        list.index[at] = idx; list.time[at] = t;
        list.kind[at] = cols[F.listKind].byte(); list.cmd[at] = cols[F.listCommand].byte();
        list.chunkOf[at] = c;
      }
      meta.cols = cols;
    });
  }
  // Text, marks, meaning and bits of the records of one chunk (kept, unless
  // `keep` is false and they were not kept before).
  function chunkDetail(c, keep = true) {
    const meta = list.chunks[c];
    if (meta.rows) return meta.rows;
    const fresh = (col) => new Reader(meta.cols[col].b);
    const bits = fresh(F.listBits), text = fresh(F.listText), marks = fresh(F.listMarks), meaning = fresh(F.listMeaning);
    const rows = [];
    let last = '';
    for (let k = 0; k < meta.count; k++) {
      const at = meta.start + k;
      const kind = list.kind[at];
      let b;
      if (kind & F.kindByte) { const value = bits.byte(); b = { value, position: bits.u() }; }
      else b = bits.bytes(kind & F.kindLong ? F.longFrameBytes : F.shortFrameBytes);
      const common = text.u(), rest = text.u();
      const t = last.slice(0, common) + latin1(text.bytes(rest));
      last = t;
      const m = [];
      let off = 0;
      for (let i = marks.u(); i > 0; i--) { off += marks.u(); m.push([off, marks.u()]); }
      rows.push({ text: t, marks: m, meaning: meaning.u(), bits: b });
    }
    if (keep) meta.rows = rows;
    return rows;
  }
  const rowDetail = (pos) => chunkDetail(list.chunkOf[pos])[pos - list.chunks[list.chunkOf[pos]].start];
  const meaningById = (id) => (id ? meanings[id - 1] : null);
  const meaningOf = (pos) => meaningById(rowDetail(pos).meaning);
  function listedPos(recordIndex) {
    const lo = lowerBound(list.index, list.n, recordIndex);
    return lo < list.n && list.index[lo] === recordIndex ? lo : -1;
  }
  // Bit cells a listed record spans on the bus.
  function edgesOf(kind) {
    if (kind & F.kindByte) return 8;
    return kind & F.kindLong ? F.longFrameBits : F.shortFrameBits;
  }

  // Frames of the timeline (frame mode): every record as far as the page goes.
  const frames = { n: 0, time: null, span: null, kind: null, cmd: null };
  // Blocks of data bytes (byte mode).
  const runs = { n: 0, first: null, count: null, time: null, length: null, cmd: null, arg: null };
  const problems = { n: 0, index: null, time: null, codes: [] };
  function isProblem(recordIndex) {
    const i = lowerBound(problems.index, problems.n, recordIndex);
    return i < problems.n && problems.index[i] === recordIndex;
  }
  const maxSpan = { frames: 0, runs: 0 };

  // Coarse buckets and their pyramid (each level two buckets into one).
  const coarse = { tick: data.coarse.bucketTicks, levels: [] };
  // Levels a line takes over ticks [a, b) by the coarse buckets: bit 1 low, bit 2 high.
  const laneShift = { CLK: 0, CMD: 2, DAT0: 4 };
  function coarseLevels(lane, a, b, level) {
    const arr = coarse.levels[level];
    if (!arr) return 0;
    const w = coarse.tick * 2 ** level;
    let i0 = Math.floor((a - data.firstTick) / w), i1 = Math.ceil((b - data.firstTick) / w);
    if (i1 <= 0 || i0 >= arr.length) return 0;
    i0 = Math.max(0, i0); i1 = Math.min(arr.length, Math.max(i1, i0 + 1));
    let bits = 0;
    for (let i = i0; i < i1; i++) bits |= arr[i];
    return (bits >> laneShift[lane]) & 3;
  }
  // The pyramid's level for `ticksPerPx` ticks a pixel.
  const coarseLevel = (ticksPerPx) =>
    Math.max(0, Math.min(coarse.levels.length - 1, Math.floor(Math.log2(Math.max(ticksPerPx / coarse.tick, 1)))));

  // Detail of the waveform: chunks of pieces, inflated when first needed.
  const detail = { chunks: [], pieces: [], loaded: 0, loading: 0 };

  async function load() {
    const jobs = [];
    const listChunks = data.list.chunks.concat(data.list.extras);
    list.chunks = listChunks.map((c) => ({ first: c.first, count: c.count }));
    jobs.push(Promise.all(listChunks.map((c) => inflate(c.data))).then(loadList));
    jobs.push(inflate(data.list.spans));
    jobs.push(inflate(data.meanings).then((b) => { meanings = JSON.parse(new TextDecoder().decode(b)); }));
    jobs.push(inflate(data.problems.data).then((b) => {
      const cols = columns(b);
      const idx = cols[F.problemIndex], time = cols[F.problemTime], codes = cols[F.problemCodes];
      const n = problems.n = data.problems.count;
      problems.index = new Float64Array(n); problems.time = new Float64Array(n);
      let i = 0, t = 0;
      for (let k = 0; k < n; k++) {
        i += idx.u(); t += time.s();
        problems.index[k] = i; problems.time[k] = t;
        const c = [];
        for (let m = codes.u(); m > 0; m--) c.push(problemCodes[codes.u()]);
        problems.codes.push(c);
      }
    }));
    jobs.push(inflate(data.coarse.data).then((b) => {
      coarse.levels = [b];
      while (coarse.levels[coarse.levels.length - 1].length > 1) {
        const a = coarse.levels[coarse.levels.length - 1];
        const next = new Uint8Array((a.length + 1) >> 1);
        for (let i = 0; i < a.length; i++) next[i >> 1] |= a[i];
        coarse.levels.push(next);
      }
    }));
    if (frameMode) jobs.push(loadFrames());
    else jobs.push(loadRuns());
    detail.chunks = data.detail.chunks.map((c) => ({ cls: c.cls, first: c.first, end: c.end, data: c.data, state: null }));
    const results = await Promise.all(jobs);
    const spans = new Reader(results[1]);
    for (let k = 0; k < list.n; k++) list.span[k] = spans.u() - 1;
    for (let i = 0; i < frames.n; i++) maxSpan.frames = Math.max(maxSpan.frames, frames.span[i] * 1.1);
    for (let i = 0; i < runs.n; i++) maxSpan.runs = Math.max(maxSpan.runs, runs.length[i] * 1.2);
  }
  function loadFrames() {
    frames.n = data.frames.count;
    frames.time = new Float64Array(frames.n); frames.span = new Float64Array(frames.n);
    frames.kind = new Uint8Array(frames.n); frames.cmd = new Uint8Array(frames.n);
    return Promise.all(data.frames.chunks.map((c) => inflate(c.data))).then((parts) => {
      let at = 0;
      parts.forEach((bytes, c) => {
        const cols = columns(bytes);
        const time = cols[F.frameTime], kind = cols[F.frameKind], cmd = cols[F.frameCommand], span = cols[F.frameSpan];
        let t = 0;
        for (let k = 0; k < data.frames.chunks[c].count; k++, at++) {
          t += time.s();
          frames.time[at] = t; frames.kind[at] = kind.byte(); frames.cmd[at] = cmd.byte(); frames.span[at] = span.u() - 1;
        }
      });
    });
  }
  function loadRuns() {
    runs.n = data.runs.count;
    return Promise.all(data.runs.chunks.map((c) => inflate(c.data))).then((parts) => {
      const n = runs.n;
      Object.assign(runs, { first: new Float64Array(n), count: new Uint32Array(n), time: new Float64Array(n),
        length: new Float64Array(n), cmd: new Uint8Array(n), arg: new Uint32Array(n) });
      for (const bytes of parts) {
        const cols = columns(bytes);
        const first = cols[F.runFirst], count = cols[F.runCount], time = cols[F.runTime];
        const length = cols[F.runLength], cmd = cols[F.runCommand], arg = cols[F.runArgument];
        let f = 0, t = 0;
        for (let k = 0; k < n; k++) {
          f += first.u(); t += time.s();
          runs.first[k] = f; runs.count[k] = count.u(); runs.time[k] = t; runs.length[k] = length.s();
          runs.cmd[k] = cmd.byte(); runs.arg[k] = arg.u();
        }
      }
    });
  }

  // The pieces of one chunk: ticks and flags of their changes. At most
  // kKeptChunks are kept decoded; those least recently drawn go first.
  const kKeptChunks = 160;
  let frameNo = 0;
  const nextFrame = () => ++frameNo;
  function readPieces(bytes, first, c) {
    const r = new Reader(bytes);
    let lastEnd = first;
    const out = [];
    while (!r.done) {
      const startTick = lastEnd + r.s();
      const endTick = startTick + r.u();
      const n = r.u();
      const body = new Reader(r.bytes(r.u()));
      const dts = new Reader(body.bytes(body.u()));
      const packed = body.bytes(body.b.length - body.p);
      const ticks = new Float64Array(n), flags = new Uint8Array(n);
      let t = startTick;
      for (let i = 0; i < n; i++) {
        t += dts.u();
        ticks[i] = t; flags[i] = i % 2 ? packed[i >> 1] >> 4 : packed[i >> 1] & 15;
      }
      out.push({ start: startTick, end: endTick, ticks, flags, chunk: c });
      lastEnd = endTick;
    }
    return out;
  }
  function loadChunk(c) {
    const chunk = detail.chunks[c];
    if (chunk.state) return;
    chunk.state = 'loading';
    detail.loading++;
    inflate(chunk.data).then((bytes) => {
      detail.loading--;
      detail.pieces.push(...readPieces(bytes, chunk.first, c));
      chunk.state = 'ready';
      chunk.used = frameNo;
      detail.loaded++;
      evict();
      detail.pieces.sort((x, y) => x.start - y.start);
      page.draw();
    }, (e) => { detail.loading--; chunk.state = 'failed'; console.error('mmc-decode report: waveform chunk', c, String(e)); });
  }
  function evict() {
    const ready = detail.chunks.filter((ch) => ch.state === 'ready');
    if (ready.length <= kKeptChunks) return;
    ready.sort((x, y) => x.used - y.used);
    const gone = new Set();
    for (const ch of ready.slice(0, ready.length - kKeptChunks)) {
      if (ch.used === frameNo) break;
      ch.state = null;
      gone.add(detail.chunks.indexOf(ch));
      detail.loaded--;
    }
    detail.pieces = detail.pieces.filter((p) => !gone.has(p.chunk));
  }
  // The index of the first piece that ends after tick a (pieces do not overlap).
  function firstPiece(a) {
    let lo = 0, hi = detail.pieces.length;
    while (lo < hi) { const m = (lo + hi) >> 1; if (detail.pieces[m].end <= a) lo = m + 1; else hi = m; }
    return lo;
  }
  // The pieces overlapping ticks [a, b), loading the chunks they are in.
  function piecesIn(a, b) {
    for (let c = 0; c < detail.chunks.length; c++) {
      const ch = detail.chunks[c];
      if (ch.first < b && ch.end > a) { if (!ch.state) loadChunk(c); ch.used = frameNo; }
    }
    const out = [];
    for (let i = firstPiece(a); i < detail.pieces.length && detail.pieces[i].start < b; i++) out.push(detail.pieces[i]);
    return out;
  }
  // Accepted clock edges (the decoder's bit clock) within ticks [a, b], from the detail.
  function edgesIn(a, b) {
    const out = [];
    for (let k = firstPiece(a); k < detail.pieces.length && detail.pieces[k].start <= b; k++) {
      const p = detail.pieces[k];
      let i = lowerBound(p.ticks, p.ticks.length, a);
      for (; i < p.ticks.length && p.ticks[i] <= b; i++) if (p.flags[i] & F.flagAcceptedEdge) out.push(tickTime(p.ticks[i]));
    }
    return out;
  }

  return {
    frameMode, start, end, list, frames, runs, problems, coarse, detail, maxSpan,
    load, chunkDetail, rowDetail, meaningOf, meaningById, listedPos, edgesOf, isProblem,
    coarseLevels, coarseLevel, piecesIn, edgesIn, readPieces, nextFrame,
  };
});
