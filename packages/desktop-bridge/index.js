// @mervo/desktop-bridge: calls the Mervo Studio desktop shell's commands and hears its events
// through window.mervoDesktop, which the shell gives the Studio page. The types are in
// index.d.ts; at run time this is the shell's own bridge, plus an answer for a page that runs
// in a plain browser.

const outside = 'This page runs outside the Mervo Studio desktop app.';

function bridge() {
  return typeof window === 'undefined' ? undefined : window.mervoDesktop;
}

export function isDesktop() {
  return Boolean(bridge());
}

export function invoke(command, args) {
  const desktop = bridge();
  if (!desktop) return Promise.reject(outside);
  return desktop.invoke(command, args === undefined ? {} : args);
}

export function listen(event, handler) {
  const desktop = bridge();
  if (!desktop) return () => {};
  return desktop.listen(event, handler);
}
