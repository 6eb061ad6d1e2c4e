// The page's data (data-format.md), and the late-bound calls between the
// modules that draw and those that change what is drawn.
define('data', () => JSON.parse(document.getElementById('report-data').textContent));

define('page', () => ({
  // Set by the modules that own them: a redraw of the timeline at the next
  // frame (timeline), the record chosen and choosing one, whether the
  // filter shows a record, "k of n" of the problems (list), the detail of a
  // record (detail), the last text copied.
  draw: () => {},
  selection: null,
  choose: () => {},
  passes: () => true,
  problemCount: () => {},
  showDetail: () => {},
  lastCopy: null,
}));
