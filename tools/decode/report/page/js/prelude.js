// The report page's script, in modules: each file of page/js/ defines one
// with define(name, make), and takes what it needs from others with
// use(name), which makes a module the first time it is used. The build joins
// the files in the order CMakeLists.txt lists them, in this one closure: the
// page stays one self-contained file with no loader. window.mmcReport is the
// page's state, for tests too.
'use strict';
(() => {
  const started = performance.now();
  const makers = {}, modules = {}, making = new Set();
  function define(name, make) {
    if (name in makers) throw new Error(`module ${name} defined twice`);
    makers[name] = make;
  }
  function use(name) {
    if (name in modules) return modules[name];
    if (!(name in makers)) throw new Error(`no module ${name}`);
    if (making.has(name)) throw new Error(`module ${name} uses itself through ${[...making].join(', ')}`);
    making.add(name);
    modules[name] = makers[name]();
    making.delete(name);
    return modules[name];
  }
