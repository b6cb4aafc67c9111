// The browser side of the in-app assistant: the page object the rest of the interface
// calls. Its parts live in assistant/ (loaded just before this file); everything here
// only runs when called, so the page core may load after it.
var THAssist = {
  init: () => asstInit(),
  refresh: () => asstRefresh(),
  open: (id) => asstOpen(id || '', false),
  close: () => asstClose(),
  banner: (slot, inst, gen) => asstBanner(slot, inst, gen),
  consoleLine: (inst, line) => asstConsoleLine(inst, line),
  settings: (slot, view, gen) => asstSettings(slot, view, gen),
  analyze: (inst, btn) => asstAnalyze(inst, btn),
  clearAll: () => asstClearAll(),
  markdown: (text) => asstMarkdown(text),
  when: (t) => asstWhen(t),
  ext: () => asstPaintExt(),
};
