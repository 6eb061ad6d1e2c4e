// The detail of the chosen record, beside the list: what it is, every
// field, its problems said in words, the frame's bits grouped by field with
// the CRC7 received and expected, the command, response and data it goes
// with (links), a hex dump of a data block, and copies as text or JSON. A
// data block's likewise: its lines, length, the CRC16 of each line received
// and expected, a write's CRC status and busy, a register's fields, its
// bytes, its command.
define('detail', () => {
  const page = use('page');
  const { exactTime, exactSpan, hostPs, hostTick } = use('time');
  const { shown } = use('text');
  const { lowerBound } = use('bytes');
  const model = use('model');
  const waveform = use('waveform');
  const F = use('format');
  const { quiet, edgesOf } = use('records');
  const $ = (id) => document.getElementById(id);
  const pane = $('detail'), body = $('detail-body');

  const problemWords = {
    crc7: 'its CRC7 does not hold',
    end_bit: 'its end bit is 0',
    no_response: 'a command that expects a response, followed directly by another command',
    unexpected_response: 'a response before any command, after one that expects none, or a second one',
    index_mismatch: 'its index field is not the command’s',
    status_error: 'an error bit is set in the card status',
    check_pattern: 'the check pattern is not the one CMD8 sent',
    no_data: 'a data command that no block answers before the next command',
    crc16: 'the CRC16 of a line does not hold',
    cut: 'the block ends early: a stop command, another data command, or the capture’s end',
    crc_status: 'the card refused the written block, or answered with no valid CRC status token',
    problem: 'a problem (the page keeps no more of it)',
  };
  // A block's end_bit is its own (or its token's), not a frame's.
  const blockWords = { end_bit: 'an end bit is 0: its own on a line, or that of the card’s CRC status token' };
  const statusNames = [null, 'accepted', 'crc_error', 'write_error'];

  const hex = (v, digits) => '0x' + v.toString(16).toUpperCase().padStart(digits, '0');
  const el = (tag, cls, text) => { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; };

  // Bit n (0: the end bit) of a listed frame's register bytes.
  const bitOf = (bits, n) => (bits[n >> 3] >> (n & 7)) & 1;
  function bitsValue(bits, hi, lo) {
    let v = 0n;
    for (let n = hi; n >= lo; n--) v = (v << 1n) | BigInt(bitOf(bits, n));
    return v;
  }
  // The fields of a frame's bits, first to last: [name, from bit, to bit]
  // counted from the frame's end bit (0); null bits are not in the record.
  function bitGroups(long) {
    if (long) return [['start', 135, 135], ['transmission', 134, 134], ['reserved', 133, 128], ['register', 127, 8], ['CRC7', 7, 1], ['end', 0, 0]];
    return [['start', 47, 47], ['transmission', 46, 46], ['index', 45, 40], ['argument', 39, 8], ['CRC7', 7, 1], ['end', 0, 0]];
  }
  // The CMD levels at a frame's clock edges, where the waveform has them.
  // Where the chunks are not decoded yet, the pane is drawn again once they are.
  function cmdLevels(rec, edges, ref) {
    if (rec.span < 0) return null;
    const a = hostTick(rec.time) - 1, b = hostTick(rec.time + rec.span) + 1;
    const wait = waveform.ensure(a, b);
    if (wait) { wait.then(() => { if (current && model.sameRef(current.ref, ref)) show(ref); }); return null; }
    const found = waveform.edgesIn(a, b);
    return found.times.length === edges ? found.levels.map((l) => (l & F.flagCmd ? 1 : 0)) : null;
  }

  // A field's value as the JSON output types it.
  const unescape = (s) => s.replace(/\\x([0-9A-F]{2})|\\(.)/g, (_, h, c) => (h ? String.fromCharCode(parseInt(h, 16)) : c));
  function typed([, value, kind]) {
    switch (kind) {
      case F.fieldDec: return Number(value);
      case F.fieldHex: return parseInt(value.slice(2), 16);
      case F.fieldBool: return value === '1';
      case F.fieldChars: return unescape(value.slice(1, -1));
      case F.fieldNames: return value === '-' ? [] : value.split('|');
      default: return unescape(value);
    }
  }

  // Seconds of host units, as the JSON output writes them (null: no time).
  const seconds = (t) => { const ps = hostPs(t); return ps === null ? null : Number(ps) / 1e12; };
  const hexBytes = (bytes) => Array.from(bytes, (v) => v.toString(16).padStart(2, '0')).join('');

  // What the pane says of a data block, as data.
  function describeBlock(ref) {
    const b = model.blocks, pos = ref.pos;
    const m = b.meaningOf(pos);
    const lines = [];
    for (let l = 0; l < b.crcLines[pos]; l++) {
      const bad = (b.crcBad[pos] >> l) & 1;
      lines.push({ line: l, received: b.crc16[pos * 8 + l], expected: bad ? b.crcExpected.get(pos * 8 + l) : b.crc16[pos * 8 + l], ok: !bad });
    }
    return { ref, block: true, pos, rec: model.recordOf(ref), m, problems: (m && m.p) || [], bytes: b.bytes(pos), lines,
      what: 'data block' };
  }

  // What the pane says of a record, as data: for the pane, the text copy
  // and the JSON copy.
  function describe(ref) {
    if (ref.kind === 'block') return describeBlock(ref);
    const rec = model.recordOf(ref);
    const list = model.listOf(ref);
    const row = list ? list.rowDetail(ref.pos) : null;
    const m = list ? list.meaningOf(ref.pos) : null;
    const isByte = (rec.kind & F.kindByte) !== 0;
    const frameIndex = model.frameIndexOf(ref);
    const problems = (m && m.p) || (frameIndex >= 0 && model.problemsOf(frameIndex)) || [];
    const d = { ref, rec, list, row, m, isByte, problems, frameIndex };
    const dir = rec.kind & F.kindDirection;
    d.what = isByte ? 'data byte' : dir === F.dirCommand ? 'command' : 'response';
    if (!isByte && row) {
      const bits = row.bits, long = (rec.kind & F.kindLong) !== 0;
      d.long = long;
      d.crcReceived = Number(bitsValue(bits, 7, 1));
      d.crcExpected = list.crcOf(ref.pos) === F.crcNone ? null : list.crcOf(ref.pos);
      d.argument = Number(bitsValue(bits, 39, 8));
      d.frameHex = bitsValue(bits, long ? 127 : 47, 0).toString(16).toUpperCase().padStart(long ? 32 : 12, '0');
    }
    // An R1b response: the busy after it.
    const busies = model.busies;
    if (frameIndex >= 0 && busies) {
      const k = lowerBound(busies.index, busies.n, frameIndex);
      if (k < busies.n && busies.index[k] === frameIndex) d.busy = { from: busies.from[k], length: busies.length[k] };
    }
    return d;
  }

  // The record a link goes to, by its index among the frames (or the list).
  const frameLink = (index) => (model.frameMode ? (model.list.listedPos(index) >= 0 ? model.listRef(model.list.listedPos(index)) : model.frameRef(index)) : model.frameRef(index));
  // The blocks of a command's transfer (a page of frames): their positions.
  function blocksOf(commandIndex) {
    const b = model.blocks, out = [];
    for (let pos = 0; pos < b.n; pos++) if (b.cmdIndex[pos] === commandIndex) out.push(pos);
    return out;
  }
  // The command, response and data this record goes with: [label, ref].
  function links(d) {
    const out = [];
    const { list, ref, rec } = d;
    if (d.block) {
      const b = model.blocks, cmd = b.cmdIndex[d.pos];
      out.push([`command: #${cmd} ${(d.m && d.m.c) || ''}`.trim(), frameLink(cmd)]);
      const all = blocksOf(cmd), at = all.indexOf(d.pos);
      if (at > 0) out.push([`block before: B${b.number[all[at - 1]]}`, model.blockRef(all[at - 1])]);
      if (at >= 0 && at + 1 < all.length) out.push([`next block: B${b.number[all[at + 1]]}`, model.blockRef(all[at + 1])]);
      return out;
    }
    if (d.isByte) {
      const run = runOf(rec.index);
      if (run >= 0) {
        const cmd = commandBefore(model.runs.time[run], model.runs.cmd[run]);
        if (cmd) out.push([`command: #${cmd.index} CMD${model.runs.cmd[run]}`, cmd.ref]);
        out.push([`block: ${model.runs.count[run]} bytes from #${model.runs.first[run]}`, null]);
      }
      return out;
    }
    if (!list) return out;
    if (list.answersOf(ref.pos) >= 0) out.push([`answers #${list.answersOf(ref.pos)}`, frameLink(list.answersOf(ref.pos))]);
    const next = list.listedPos(rec.index + 1);
    if ((rec.kind & F.kindDirection) === F.dirCommand && next >= 0 && list.answersOf(next) === rec.index)
      out.push([`answered by #${rec.index + 1}`, frameLink(rec.index + 1)]);
    // The data blocks of a command (a page of frames).
    if (model.frameMode && (rec.kind & F.kindDirection) === F.dirCommand) {
      const b = model.blocks, mine = blocksOf(rec.index);
      for (const pos of mine.slice(0, 8)) out.push([`data: B${b.number[pos]} (${b.length[pos]} B)`, model.blockRef(pos)]);
      if (mine.length > 8) out.push([`and ${mine.length - 8} more blocks`, null]);
    }
    // The block of data bytes after a command (a page of data bytes).
    if (!model.frameMode && (rec.kind & F.kindDirection) === F.dirCommand) {
      const r = model.runs;
      const i = lowerBound(r.time, r.n, rec.time);
      const later = d.list.listedPos(rec.index + 2);
      const until = later >= 0 ? d.list.time[later] : Infinity;
      if (i < r.n && r.cmd[i] === rec.cmd && r.time[i] < until) {
        const pos = model.list.listedPos(r.first[i]);
        out.push([`data: ${r.count[i]} bytes at ${exactTime(r.time[i])}`, pos >= 0 ? model.listRef(pos) : null]);
      }
    }
    return out;
  }
  // The block a data byte is in (an index among the runs), or -1.
  function runOf(recordIndex) {
    const r = model.runs;
    const i = lowerBound(r.first, r.n, recordIndex + 1) - 1;
    return i >= 0 && recordIndex < r.first[i] + r.count[i] ? i : -1;
  }
  // The last command with this index before host time t, among the frames with their text.
  function commandBefore(t, cmd) {
    const fl = model.frameList;
    if (!fl || fl === model.list) return null;
    for (let p = lowerBound(fl.time, fl.n, t) - 1; p >= 0; p--) {
      if ((fl.kind[p] & F.kindDirection) === F.dirCommand && fl.cmd[p] === cmd) return { index: fl.index[p], ref: { kind: 'frame', pos: p } };
    }
    return null;
  }

  // A block as JSON, as mmc-decode --format jsonl writes it.
  function blockJson(d) {
    const b = model.blocks, pos = d.pos, m = d.m;
    const busy = b.busy[pos];
    return {
      kind: 'data_block', timestamp: b.time[pos], time_s: seconds(b.time[pos]), end_s: seconds(b.end[pos]),
      command: (m && m.c) || null, name: (m && m.n) || null, block: b.block[pos], width: b.width[pos], length: b.length[pos],
      data: d.bytes ? hexBytes(d.bytes) : null, crc16: d.lines.map((l) => l.received),
      crc16_ok: b.crcLines[pos] ? b.crcBad[pos] === 0 : null, crc_status: statusNames[b.status[pos]] || null,
      busy_s: Number.isNaN(busy) ? null : seconds(busy),
      fields: Object.fromEntries(((m && m.f) || []).map((f) => [f[0], typed(f)])), problems: d.problems,
    };
  }
  // The line in mmc-decode --format jsonl of the command a listed record answers, or null.
  function answersLine(list, pos) {
    const cmd = list.answersOf(pos);
    if (cmd < 0) return null;
    const at = list.listedPos(cmd);
    return at >= 0 ? list.lineOf(at) : list.lineOf(pos) - (list.index[pos] - cmd);
  }

  // The record as JSON, with the keys and types of mmc-decode --format jsonl.
  function asJson(d) {
    if (d.block) return blockJson(d);
    const { rec, m, row } = d;
    const ps = hostPs(rec.time);
    const dir = rec.kind & F.kindDirection;
    const o = {
      kind: d.isByte ? 'data_byte' : dir === F.dirCommand ? 'command' : dir === F.dirResponse ? 'response' : null,
      timestamp: rec.time, time_s: ps === null ? null : Number(ps) / 1e12,
      direction: d.isByte ? null : rec.kind & F.kindDirection, commandIndex: rec.cmd,
      command: (m && m.c) || null, name: (m && m.n) || null, response: d.isByte ? null : (m && m.r) || null,
    };
    if (d.isByte) {
      const run = runOf(rec.index);
      Object.assign(o, { argument: run >= 0 ? model.runs.arg[run] : null, crc7: null, crc7_ok: null, frame: null, frameBits: null, answers: null,
        fields: null, problems: d.problems, byteIndex: row ? row.bits.position : null, byte: row ? row.bits.value : null });
    } else {
      Object.assign(o, { argument: row ? d.argument : null, crc7: row ? d.crcReceived : null,
        crc7_ok: d.crcExpected === null || !row ? null : d.crcExpected === d.crcReceived, frame: row ? d.frameHex : null,
        answers: d.list ? answersLine(d.list, d.ref.pos) : null,
        fields: Object.fromEntries(((m && m.f) || []).map((f) => [f[0], typed(f)])), problems: d.problems });
      if (d.busy) o.busy_s = Number.isNaN(d.busy.length) ? null : seconds(d.busy.length);
      Object.assign(o, { byteIndex: null, byte: null });
    }
    o.text = row ? row.text : null;
    return o;
  }
  function blockText(d) {
    const b = model.blocks, pos = d.pos;
    const lines = [`B${b.number[pos]} data block at ${exactTime(b.time[pos])}`, b.text[pos]];
    if (d.m && (d.m.c || d.m.n)) lines.push([d.m.c, d.m.n].filter(Boolean).join(' ') + ` #${b.block[pos]}`);
    for (const p of d.problems) lines.push(`problem ${p}: ${blockWords[p] || problemWords[p] || p}`);
    for (const [k, v] of (d.m && d.m.f) || []) lines.push(`${k} = ${v}`);
    for (const l of d.lines) lines.push(`CRC16 DAT${l.line} ${hex(l.received, 4)} received, ${hex(l.expected, 4)} expected`);
    if (statusNames[b.status[pos]]) lines.push(`CRC status ${statusNames[b.status[pos]]}`);
    if (!Number.isNaN(b.busy[pos])) lines.push(`busy ${exactSpan(b.busy[pos])}`);
    if (d.bytes) for (const line of dumpLines(d.bytes)) lines.push(line);
    return lines.join('\n');
  }
  function asText(d) {
    if (d.block) return blockText(d);
    const lines = [`#${d.rec.index} ${d.what} at ${exactTime(d.rec.time)}`];
    if (d.row) lines.push(shown(d.row.text));
    if (d.m && (d.m.c || d.m.n)) lines.push([d.m.c, d.m.n].filter(Boolean).join(' ') + (d.m.r ? ` → ${d.m.r}` : ''));
    for (const p of d.problems) lines.push(`problem ${p}: ${problemWords[p] || p}`);
    for (const [k, v] of (d.m && d.m.f) || []) lines.push(`${k} = ${v}`);
    if (d.crcExpected !== undefined && d.row) lines.push(`CRC7 ${hex(d.crcReceived, 2)} received, ${d.crcExpected === null ? 'none expected' : hex(d.crcExpected, 2) + ' expected'}`);
    if (d.frameHex) lines.push(`frame ${d.frameHex}`);
    if (d.busy) lines.push(`busy ${Number.isNaN(d.busy.length) ? 'until the capture ends' : exactSpan(d.busy.length)}`);
    return lines.join('\n');
  }
  // Bytes as hex dump lines: offset (three digits where they do), 16 bytes,
  // their characters.
  function dumpLines(bytes) {
    const out = [];
    const digits = bytes.length <= 0x1000 ? 3 : 8;
    for (let off = 0; off < bytes.length; off += 16) {
      const part = bytes.subarray(off, off + 16);
      out.push(`${off.toString(16).padStart(digits, '0')} ${Array.from(part, (v) => v.toString(16).toUpperCase().padStart(2, '0')).join(' ').padEnd(47)} ` +
        Array.from(part, (v) => (v >= 0x20 && v < 0x7f ? String.fromCharCode(v) : '.')).join(''));
    }
    return out;
  }

  function copy(text) {
    const done = () => { $('detail-copied').textContent = 'copied'; setTimeout(() => { $('detail-copied').textContent = ''; }, 1500); };
    const fallback = () => {
      const t = document.createElement('textarea');
      t.value = text; document.body.append(t); t.select();
      try { document.execCommand('copy'); } catch (e) { /* nothing to copy to */ }
      t.remove(); done();
    };
    page.lastCopy = text;
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, fallback);
    else fallback();
  }

  let current = null;
  function show(ref) {
    if (!ref) { pane.hidden = true; current = null; return; }
    const d = describe(ref);
    current = d;
    pane.hidden = false;
    body.textContent = '';
    if (d.block) { showBlock(d); return; }
    const { rec, row, m } = d;
    const title = el('h2', null, `#${rec.index} ${d.what}` + (m && m.c ? ` ${m.c}${m.n ? ' ' + m.n : ''}` : !d.isByte ? ` CMD${rec.cmd}` : ''));
    body.append(title);
    const facts = el('dl', 'facts');
    const fact = (k, v, cls) => { facts.append(el('dt', null, k)); const dd = el('dd', cls, v); dd.dataset.key = k; facts.append(dd); return dd; };
    fact('time', exactTime(rec.time));
    if (rec.span >= 0) fact('lasts', `${exactSpan(rec.span)} (${edgesOf(rec.kind)} clock edges)`);
    if (m && m.r) fact(d.what === 'command' ? 'expects' : 'response', m.r);
    if (row) { const t = fact('text', ''); t.className = 'mono'; t.textContent = shown(row.text); }
    if (d.busy) fact('busy', Number.isNaN(d.busy.length) ? 'until the capture ends' : d.busy.length > 0
      ? `${exactSpan(d.busy.length)} from ${exactTime(d.busy.from)}` : '0 (not busy)');
    body.append(facts);
    appendProblems(d.problems, (p) => problemWords[p]);
    if (row && !d.isByte) body.append(bitsTable(d));
    if (m && m.f && m.f.length) body.append(fieldsTable(m));
    appendLinks(d);
    if (d.isByte) body.append(hexDump(d));
    body.append(toolsOf(d, ref.kind === 'list' ? `#r=${rec.index}` : `#f=${rec.index}`));
  }

  // A pane's problems, each with the words that say it.
  function appendProblems(problems, wordsOf) {
    if (!problems.length) return;
    const ul = el('ul', 'problems');
    for (const p of problems) { const li = el('li', null); li.append(el('b', null, p), ` ${wordsOf(p) || ''}`); li.dataset.code = p; ul.append(li); }
    body.append(ul);
  }
  // A pane's links to what its record goes with.
  function appendLinks(d) {
    const ls = links(d);
    if (!ls.length) return;
    const div = el('div', 'links');
    for (const [label, target] of ls) {
      if (!target) { div.append(el('span', null, label)); continue; }
      const a = el('a', null, label); a.href = '#'; a.addEventListener('click', (e) => { e.preventDefault(); page.choose(target, true); });
      div.append(a);
    }
    body.append(div);
  }

  // The pane of a data block.
  function showBlock(d) {
    const b = model.blocks, pos = d.pos, m = d.m;
    body.append(el('h2', null, `B${b.number[pos]} data block ${(m && m.c) || ''} ${(m && m.n) || ''} #${b.block[pos]}`.replace(/\s+/g, ' ')));
    const facts = el('dl', 'facts');
    const fact = (k, v) => { facts.append(el('dt', null, k)); const dd = el('dd', null, v); dd.dataset.key = k; facts.append(dd); return dd; };
    fact('time', exactTime(b.time[pos]));
    fact('ends', `${exactTime(b.end[pos])} (${exactSpan(b.end[pos] - b.time[pos])} from its start bit)`);
    fact('lines', `${b.width[pos]} (DAT0${b.width[pos] > 1 ? '–DAT' + (b.width[pos] - 1) : ''})`);
    fact('length', `${b.length[pos]} bytes`);
    const status = statusNames[b.status[pos]];
    if (!Number.isNaN(b.tokenStart[pos]) || status) fact('CRC status', status || 'no valid token');
    if (!Number.isNaN(b.busy[pos])) fact('busy', b.busy[pos] > 0 ? `${exactSpan(b.busy[pos])} from ${exactTime(b.busyStart[pos])}` : '0 (not busy)');
    const t = fact('text', b.text[pos]); t.className = 'mono';
    body.append(facts);
    appendProblems(d.problems, (p) => blockWords[p] || problemWords[p]);
    // The CRC16 of each line, received and expected.
    if (d.lines.length) {
      const table = el('table', 'crc16');
      for (const l of d.lines) {
        const tr = el('tr', l.ok ? null : 'bad');
        tr.dataset.line = l.line;
        tr.append(el('td', null, `DAT${l.line}`), el('td', 'mono', `${hex(l.received, 4)} received, ${hex(l.expected, 4)} expected`));
        table.append(tr);
      }
      body.append(table);
    } else {
      body.append(el('p', 'note', 'No CRC16: the block is cut before it.'));
    }
    if (m && m.f && m.f.length) body.append(fieldsTable(m));
    appendLinks(d);
    const pre = el('pre', 'hexdump block');
    if (d.bytes) for (const line of dumpLines(d.bytes)) pre.append(el('div', null, line));
    else pre.append(el('div', null, 'Its bytes are not in the page (it is at its size limit).'));
    body.append(pre);
    body.append(toolsOf(d, `#b=${b.number[pos]}`));
  }

  // Copy text, Copy JSON and a link to the record.
  function toolsOf(d, hash) {
    const tools = el('div', 'tools');
    const button = (label, f) => { const b = el('button', null, label); b.type = 'button'; b.addEventListener('click', f); tools.append(b); return b; };
    button('Copy text', () => copy(asText(d))).id = 'copy-text';
    button('Copy JSON', () => copy(JSON.stringify(asJson(d)))).id = 'copy-json';
    const link = el('a', null, 'link'); link.id = 'detail-link';
    link.href = hash;
    link.title = 'A link to this record in the page';
    tools.append(link, el('span', null, ''));
    tools.lastChild.id = 'detail-copied';
    return tools;
  }

  // The frame's bits by field: start, transmission, index, argument (or a
  // long response's register), CRC7 with the one expected, end.
  function bitsTable(d) {
    const bits = d.row.bits;
    const table = el('table', 'bits');
    const edges = d.long ? F.longFrameBits : F.shortFrameBits;
    const levels = d.long ? cmdLevels(d.rec, edges, d.ref) : null;
    for (const [name, hi, lo] of bitGroups(d.long)) {
      const tr = el('tr');
      tr.dataset.field = name;
      let text = '', value = '';
      const inRecord = hi < bits.length * 8;
      for (let n = hi; n >= lo; n--) {
        if (n < bits.length * 8) text += bitOf(bits, n);
        else text += levels ? levels[edges - 1 - n] : '·';
      }
      if (inRecord && hi > lo) {
        const v = bitsValue(bits, hi, lo);
        value = name === 'index' ? String(v) : '0x' + v.toString(16).toUpperCase().padStart(Math.ceil((hi - lo + 1) / 4), '0');
      }
      // Long fields in bytes' worth of bits; a register's 120 by its value alone.
      const grouped = hi - lo >= 8 ? text.replace(/(.{8})(?=.)/g, '$1 ') : text;
      const tdName = el('td', null, name), tdBits = el('td', 'mono', name === 'register' ? `${hi - lo + 1} bits` : grouped);
      if (name === 'register') tdBits.title = grouped;
      const tdValue = el('td', 'mono', value);
      if (name === 'register') tdValue.style.wordBreak = 'break-all';
      if (name === 'CRC7') {
        const e = d.crcExpected;
        tdValue.textContent = `${hex(d.crcReceived, 2)} received, ` + (e === null ? 'none expected' : `${hex(e, 2)} expected`);
        if (e !== null && e !== d.crcReceived) tr.className = 'bad';
      }
      if (!inRecord) tdValue.textContent = levels ? 'from the waveform' : 'not in the record';
      tr.append(tdName, tdBits, tdValue);
      table.append(tr);
    }
    return table;
  }

  function fieldsTable(m) {
    const table = el('table', 'fields');
    for (const f of m.f) {
      const tr = el('tr', quiet(f) ? 'quiet' : null);
      tr.append(el('td', null, f[0]), el('td', 'mono', f[1]));
      table.append(tr);
    }
    return table;
  }

  // The block a data byte is in, 16 bytes a line, the byte chosen marked.
  function hexDump(d) {
    const pre = el('pre', 'hexdump');
    const run = runOf(d.rec.index);
    if (run < 0) return pre;
    const r = model.runs, list = model.list;
    const first = list.listedPos(r.first[run]);
    for (let off = 0; off < r.count[run]; off += 16) {
      const line = el('div');
      line.append(off.toString(16).padStart(4, '0') + '  ');
      let ascii = '';
      for (let k = off; k < Math.min(off + 16, r.count[run]); k++) {
        const pos = first >= 0 ? list.listedPos(r.first[run] + k) : -1;
        const v = pos >= 0 ? list.rowDetail(pos).bits.value : null;
        const s = el('span', pos >= 0 && model.sameRef(model.listRef(pos), d.ref) ? 'here' : null, v === null ? '..' : v.toString(16).toUpperCase().padStart(2, '0'));
        line.append(s, ' ');
        ascii += v === null ? ' ' : v >= 0x20 && v < 0x7f ? String.fromCharCode(v) : '.';
      }
      line.append(' ' + ascii);
      pre.append(line);
    }
    return pre;
  }

  $('detail-close').addEventListener('click', () => { pane.hidden = true; });
  page.showDetail = show;
  return { show, describe, asJson, asText, current: () => current };
});
