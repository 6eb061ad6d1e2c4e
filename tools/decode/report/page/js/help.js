// The keys, in an overlay: ? shows it, Esc or ? again hides it.
define('help', () => {
  const el = document.getElementById('help');
  const keys = [
    ['+  -', 'zoom in, out (about the chosen record where it is in view)'],
    ['wheel', 'zoom about the pointer; with Shift, or sideways: pan'],
    ['drag', 'pan'],
    ['←  →', 'pan; Home, End: the start, the end'],
    ['0', 'the whole capture'],
    ['f', 'fit: from the first record to the last'],
    ['↑  ↓', 'the record before, after'],
    ['n  N', 'the next, the previous problem'],
    ['p', 'problems only'],
    ['/', 'the filter: words, or problem:crc7 cmd:ACMD41 name:read resp:R1 text:… state:tran'],
    ['a  b', 'cursor A, B at the pointer (or a click, Shift+click on the ruler)'],
    ['z  Z', 'the zero of the times at the pointer; back to the capture’s'],
    ['Esc', 'cursors off, this help away'],
    ['?', 'this help'],
  ];
  function build() {
    const box = document.createElement('div');
    box.className = 'box';
    const h = document.createElement('h2'); h.textContent = 'Keys';
    const table = document.createElement('table');
    for (const [k, what] of keys) {
      const tr = document.createElement('tr');
      const a = document.createElement('td'); a.className = 'key'; a.textContent = k;
      const b = document.createElement('td'); b.textContent = what;
      tr.append(a, b); table.append(tr);
    }
    box.append(h, table);
    el.append(box);
    el.addEventListener('click', () => toggle(false));
  }
  function toggle(on) {
    if (!el.firstChild) build();
    el.hidden = on === undefined ? !el.hidden : !on;
  }
  const shown = () => !el.hidden;
  return { toggle, shown };
});
