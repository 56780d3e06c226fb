// The installed package run outside the desktop shell (Node.js, no window): it says so, every
// call is refused with the one text, and a listener hears nothing.
import assert from 'node:assert/strict';
import { invoke, isDesktop, listen } from '@mervo/desktop-bridge';

assert.equal(isDesktop(), false);
await assert.rejects(invoke('get_app_data_dir'), (error) => {
  assert.equal(error, 'This page runs outside the Mervo Studio desktop app.');
  return true;
});
const stop = listen('desktop-video-convert-progress', () => assert.fail('no event comes'));
assert.equal(typeof stop, 'function');
stop();
console.log('outside the shell: isDesktop() false, invoke refused, listen quiet');
