// The records the page carries (data-format.md): a list of records with
// their text (the page's own, and a page of data bytes' frames), the frames
// of the timeline without their text, the blocks of data bytes, the records
// with a problem, and the table of meanings they all point into.
define('records', () => {
  const F = use('format');
  const { inflate, Reader, columns, lowerBound } = use('bytes');
  const { latin1 } = use('text');

  // Bit cells a record spans on the bus, by its kind byte.
  function edgesOf(kind) {
    if (kind & F.kindByte) return 8;
    return kind & F.kindLong ? F.longFrameBits : F.shortFrameBits;
  }

  // A field of a meaning: [name, value as --explain writes it, kind].
  const quiet = ([, value, kind]) => (kind === F.fieldBool && value === '0') || (kind === F.fieldNames && value === '-');
  // The fields as the list shows them: those that say something.
  const briefFields = (m) => (m && m.f ? m.f.filter((f) => !quiet(f)) : []);

  // Records listed with their text: index, time, span, kind, command,
  // meaning, CRC7 expected and the command answered at once; text, marks
  // and bits decoded a chunk at a time when shown.
  class RecordList {
    constructor(layout, meanings) {
      this.layout = layout;
      this.n = layout ? layout.count : 0;
      this.meanings = meanings;
      this.chunks = [];
      this.search = null;
    }
    async load() {
      if (!this.layout) return;
      const blobs = this.layout.chunks.concat(this.layout.extras);
      this.chunks = blobs.map((c) => ({ first: c.first, count: c.count }));
      const [parts, spans] = await Promise.all([Promise.all(blobs.map((c) => inflate(c.data))), inflate(this.layout.spans)]);
      const n = this.n;
      this.index = new Float64Array(n); this.time = new Float64Array(n); this.span = new Float64Array(n);
      this.kind = new Uint8Array(n); this.cmd = new Uint8Array(n); this.chunkOf = new Uint32Array(n);
      this.meaningId = new Uint32Array(n); this.crc = new Uint8Array(n); this.answers = new Float64Array(n);
      this.line = new Float64Array(n);
      const { index, time, kind, cmd, chunkOf } = this;
      let at = 0;
      parts.forEach((bytes, c) => {
        const cols = columns(bytes);
        const meta = this.chunks[c];
        const gaps = cols[F.listIndex], times = cols[F.listTime], kinds = cols[F.listKind], cmds = cols[F.listCommand];
        let idx = meta.first, t = 0;
        meta.start = at;
        for (let k = 0; k < meta.count; k++, at++) {
          const gap = gaps.u();
          if (k > 0) idx += gap + 1;
          t += times.s();
          index[at] = idx; time[at] = t;
          kind[at] = kinds.byte(); cmd[at] = cmds.byte();
          chunkOf[at] = c;
        }
        meta.cols = cols;
      });
      const r = new Reader(spans);
      for (let k = 0; k < n; k++) this.span[k] = r.u() - 1;
    }
    // The meaning, CRC7 expected and command answered of the records of a
    // chunk, decoded when first asked for.
    chunkMeanings(c) {
      const meta = this.chunks[c];
      if (meta.meanings) return;
      meta.meanings = true;
      const ids = new Reader(meta.cols[F.listMeaning].b), crcs = new Reader(meta.cols[F.listCrc].b);
      const backs = new Reader(meta.cols[F.listAnswers].b), lines = new Reader(meta.cols[F.listLine].b);
      for (let k = 0, at = meta.start, line = -1; k < meta.count; k++, at++) {
        this.meaningId[at] = ids.u(); this.crc[at] = crcs.byte();
        const back = backs.u();
        this.answers[at] = back ? this.index[at] - back : -1;
        this.line[at] = line += lines.u() + 1;
      }
    }
    meaningIdOf(pos) { this.chunkMeanings(this.chunkOf[pos]); return this.meaningId[pos]; }
    crcOf(pos) { this.chunkMeanings(this.chunkOf[pos]); return this.crc[pos]; }
    answersOf(pos) { this.chunkMeanings(this.chunkOf[pos]); return this.answers[pos]; }
    // Its line in mmc-decode --format jsonl.
    lineOf(pos) { this.chunkMeanings(this.chunkOf[pos]); return this.line[pos]; }
    // Text, marks and bits of the records of one chunk (kept, unless `keep`
    // is false and they were not kept before).
    chunkDetail(c, keep = true) {
      const meta = this.chunks[c];
      if (meta.rows) return meta.rows;
      const fresh = (col) => new Reader(meta.cols[col].b);
      const bits = fresh(F.listBits), text = fresh(F.listText), marks = fresh(F.listMarks);
      const rows = [];
      let last = '';
      for (let k = 0; k < meta.count; k++) {
        const kind = this.kind[meta.start + k];
        let b;
        if (kind & F.kindByte) { const value = bits.byte(); b = { value, position: bits.u() }; }
        else b = bits.bytes(kind & F.kindLong ? F.longFrameBytes : F.shortFrameBytes);
        const common = text.u(), rest = text.u();
        const t = last.slice(0, common) + latin1(text.bytes(rest));
        last = t;
        const m = [];
        let off = 0;
        for (let i = marks.u(); i > 0; i--) { off += marks.u(); m.push([off, marks.u()]); }
        rows.push({ text: t, marks: m, bits: b });
      }
      if (keep) meta.rows = rows;
      return rows;
    }
    rowDetail(pos) { const c = this.chunkOf[pos]; return this.chunkDetail(c)[pos - this.chunks[c].start]; }
    meaningOf(pos) { const id = this.meaningIdOf(pos); return id ? this.meanings[id - 1] : null; }
    // The listed position of record `recordIndex`, or -1.
    listedPos(recordIndex) {
      const lo = lowerBound(this.index, this.n, recordIndex);
      return lo < this.n && this.index[lo] === recordIndex ? lo : -1;
    }
    edges(pos) { return edgesOf(this.kind[pos]); }
    isByte(pos) { return (this.kind[pos] & F.kindByte) !== 0; }
    // Where record `pos` starts and ends on the bus in host units (from its
    // first to its last accepted edge), or null where its edges were not found.
    extent(pos) {
      const span = this.span[pos];
      if (span < 0) return null;
      return this.isByte(pos) ? [this.time[pos] - span, this.time[pos]] : [this.time[pos], this.time[pos] + span];
    }
  }

  // The frames of the timeline, without their text.
  async function loadFrames(layout) {
    const frames = { n: layout ? layout.count : 0, time: null, span: null, kind: null, cmd: null, maxSpan: 0 };
    const n = frames.n;
    frames.time = new Float64Array(n); frames.span = new Float64Array(n);
    frames.kind = new Uint8Array(n); frames.cmd = new Uint8Array(n);
    if (!layout) return frames;
    const parts = await Promise.all(layout.chunks.map((c) => inflate(c.data)));
    let at = 0;
    parts.forEach((bytes, c) => {
      const cols = columns(bytes);
      const time = cols[F.frameTime], kind = cols[F.frameKind], cmd = cols[F.frameCommand], span = cols[F.frameSpan];
      let t = 0;
      for (let k = 0; k < layout.chunks[c].count; k++, at++) {
        t += time.s();
        frames.time[at] = t; frames.kind[at] = kind.byte(); frames.cmd[at] = cmd.byte(); frames.span[at] = span.u() - 1;
        frames.maxSpan = Math.max(frames.maxSpan, frames.span[at] * 1.1);
      }
    });
    return frames;
  }

  // The blocks of data bytes: their first record, byte count, the times of
  // their first and last bytes, command and argument.
  async function loadRuns(layout) {
    const n = layout ? layout.count : 0;
    const runs = { n, first: new Float64Array(n), count: new Uint32Array(n), time: new Float64Array(n),
      length: new Float64Array(n), cmd: new Uint8Array(n), arg: new Uint32Array(n), maxSpan: 0 };
    if (!layout) return runs;
    const parts = await Promise.all(layout.chunks.map((c) => inflate(c.data)));
    for (const bytes of parts) {
      const cols = columns(bytes);
      const first = cols[F.runFirst], count = cols[F.runCount], time = cols[F.runTime];
      const length = cols[F.runLength], cmd = cols[F.runCommand], arg = cols[F.runArgument];
      let f = 0, t = 0;
      for (let k = 0; k < n; k++) {
        f += first.u(); t += time.s();
        runs.first[k] = f; runs.count[k] = count.u(); runs.time[k] = t; runs.length[k] = length.s();
        runs.cmd[k] = cmd.byte(); runs.arg[k] = arg.u();
        runs.maxSpan = Math.max(runs.maxSpan, runs.length[k] * 1.2);
      }
    }
    return runs;
  }

  // The data blocks of a page of frames: every fact of each at once (start,
  // end, command, number in its transfer, lines, length, CRC16s, CRC status
  // token, busy, meaning, text); their bytes, where the page keeps them,
  // inflated with the rest.
  class BlockList {
    constructor(layout, meanings) {
      this.layout = layout;
      this.n = layout ? layout.count : 0;
      this.all = layout ? layout.all : 0;
      this.meanings = meanings;
      this.bytesOf = new Map(); // block number -> its bytes
      this.maxSpan = 0;
    }
    async load() {
      const n = this.n;
      this.number = new Float64Array(n); this.time = new Float64Array(n); this.end = new Float64Array(n);
      this.cmdIndex = new Float64Array(n); this.block = new Uint32Array(n); this.width = new Uint8Array(n);
      this.length = new Uint32Array(n); this.crcLines = new Uint8Array(n); this.crcBad = new Uint8Array(n);
      this.crc16 = new Uint16Array(n * 8); this.status = new Uint8Array(n);
      this.crcExpected = new Map(); // pos * 8 + line -> the CRC16 that line should carry, where it does not
      this.tokenStart = new Float64Array(n).fill(NaN); this.tokenEnd = new Float64Array(n).fill(NaN);
      this.busy = new Float64Array(n).fill(NaN); this.busyStart = new Float64Array(n).fill(NaN);
      this.meaningId = new Uint32Array(n); this.text = new Array(n);
      if (!this.layout) return;
      const blobs = this.layout.chunks.concat(this.layout.extras);
      const [parts, bytes] = await Promise.all([Promise.all(blobs.map((c) => inflate(c.data))),
        Promise.all(this.layout.bytes.chunks.map((c) => inflate(c.data)))]);
      let at = 0;
      parts.forEach((raw, c) => {
        const cols = columns(raw);
        const col = (k) => cols[k];
        const idx = col(F.blockIndex), time = col(F.blockTime), end = col(F.blockEnd), cmd = col(F.blockCommand);
        const number = col(F.blockNumber), width = col(F.blockWidth), length = col(F.blockLength), crc = col(F.blockCrc);
        const status = col(F.blockStatus), token = col(F.blockToken), busy = col(F.blockBusy);
        const meaning = col(F.blockMeaning), text = col(F.blockText);
        let num = blobs[c].first, t = 0, command = 0, last = '';
        for (let k = 0; k < blobs[c].count; k++, at++) {
          const gap = idx.u();
          if (k > 0) num += gap + 1;
          t += time.s(); command += cmd.s();
          this.number[at] = num; this.time[at] = t; this.end[at] = t + end.u(); this.cmdIndex[at] = command;
          this.block[at] = number.u(); this.width[at] = width.byte(); this.length[at] = length.u();
          const lines = crc.u();
          this.crcLines[at] = lines;
          for (let l = 0; l < lines; l++) this.crc16[at * 8 + l] = crc.u();
          if (lines) {
            this.crcBad[at] = crc.byte();
            for (let l = 0; l < lines; l++) if (this.crcBad[at] & (1 << l)) this.crcExpected.set(at * 8 + l, crc.u());
          }
          this.status[at] = status.byte();
          const ts = token.u();
          if (ts) { this.tokenStart[at] = this.end[at] + ts - 1; this.tokenEnd[at] = this.tokenStart[at] + token.u(); }
          const b = busy.u();
          if (b) {
            this.busy[at] = b - 1;
            const from = busy.u();
            const after = Number.isNaN(this.tokenEnd[at]) ? this.end[at] : this.tokenEnd[at];
            this.busyStart[at] = from ? this.end[at] + from : after;
          }
          this.meaningId[at] = meaning.u();
          const common = text.u(), rest = text.u();
          last = last.slice(0, common) + latin1(text.bytes(rest));
          this.text[at] = last;
          this.maxSpan = Math.max(this.maxSpan, this.lastEnd(at) - t);
        }
      });
      bytes.forEach((raw, c) => {
        const r = new Reader(raw);
        let num = this.layout.bytes.chunks[c].first;
        for (let k = 0; k < this.layout.bytes.chunks[c].count; k++) {
          const gap = r.u();
          if (k > 0) num += gap + 1;
          this.bytesOf.set(num, r.bytes(r.u()));
        }
      });
    }
    meaningOf(pos) { const id = this.meaningId[pos]; return id ? this.meanings[id - 1] : null; }
    // Where block `pos`'s last part ends: its busy, its token, or its end bit.
    lastEnd(pos) {
      if (!Number.isNaN(this.busy[pos])) return Math.max(this.busyStart[pos] + this.busy[pos], this.end[pos]);
      return Number.isNaN(this.tokenEnd[pos]) ? this.end[pos] : this.tokenEnd[pos];
    }
    bytes(pos) { return this.bytesOf.get(this.number[pos]) || null; }
    // The position of block number `number`, or -1.
    posOf(number) {
      const lo = lowerBound(this.number, this.n, number);
      return lo < this.n && this.number[lo] === number ? lo : -1;
    }
  }

  // The busy after each R1b response: the response's index among the
  // frames, where the busy began, its length (NaN: the capture ends first).
  async function loadBusies(layout) {
    const n = layout ? layout.count : 0;
    const busies = { n, index: new Float64Array(n), from: new Float64Array(n), length: new Float64Array(n) };
    if (!n) return busies;
    const cols = columns(await inflate(layout.data));
    const idx = cols[F.busyRecord], length = cols[F.busyLength], from = cols[F.busyFrom];
    let i = 0, t = 0;
    for (let k = 0; k < n; k++) {
      i += idx.u(); t += from.s();
      const l = length.u();
      busies.index[k] = i; busies.from[k] = t; busies.length[k] = l ? l - 1 : NaN;
    }
    return busies;
  }

  // The records with a problem: their index among the frames, time and codes.
  async function loadProblems(layout, codeNames) {
    const n = layout.count;
    const problems = { n, index: new Float64Array(n), time: new Float64Array(n), codes: [] };
    const cols = columns(await inflate(layout.data));
    const idx = cols[F.problemIndex], time = cols[F.problemTime], codes = cols[F.problemCodes];
    let i = 0, t = 0;
    for (let k = 0; k < n; k++) {
      i += idx.u(); t += time.s();
      problems.index[k] = i; problems.time[k] = t;
      const c = [];
      for (let m = codes.u(); m > 0; m--) c.push(codeNames[codes.u()]);
      problems.codes.push(c);
    }
    return problems;
  }

  return { RecordList, BlockList, loadFrames, loadRuns, loadBusies, loadProblems, edgesOf, quiet, briefFields };
});
