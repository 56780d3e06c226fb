// The Studio page: a small editor front over the desktop app's native commands
// (window.mervoDesktop.invoke / listen): projects, videos, decoded audio and sound effects.
// A failure is shown in the panel where it happened, in the desktop app's own words.
//
// The suite type-checks this script against the declarations of @mervo/desktop-bridge
// (packages/desktop-bridge), which the build writes from the shell's command table: a command,
// an argument or a use of an answer that the shell does not have fails that check.
'use strict';

/** @typedef {import('@mervo/desktop-bridge').CommandName} CommandName */
/**
 * @template {CommandName} C
 * @typedef {import('@mervo/desktop-bridge').InvokeArgs<C>} InvokeArgs
 */
/**
 * @template {CommandName} C
 * @typedef {import('@mervo/desktop-bridge').CommandAnswer<C>} CommandAnswer
 */
/** @typedef {import('@mervo/desktop-bridge').DesktopVideo} DesktopVideo */

/** The page's element with this id (the page knows which kind each one is). */
const $ = /** @type {(id: string) => any} */ ((id) => document.getElementById(id));
/** The page's elements that match a selector. */
const $$ = /** @type {(selector: string) => NodeListOf<HTMLElement>} */ (
  (selector) => document.querySelectorAll(selector)
);
const desktop = window.mervoDesktop;

// ---- calling the desktop app ------------------------------------------------------------------

// Where each panel shows its failures: the command and the desktop app's text, unchanged.
function showError(panel, command, error) {
  const box = $(`${panel}-error`);
  box.replaceChildren();
  box.append(element('span', 'command', command), element('span', 'text', String(error)));
  box.hidden = false;
}

function clearError(panel) {
  $(`${panel}-error`).hidden = true;
}

/**
 * Calls a command for `panel`; a failure is shown there and the call resolves with undefined.
 * @type {<C extends CommandName>(panel: string, command: C, ...args: InvokeArgs<C>) =>
 *   Promise<CommandAnswer<C> | undefined>}
 */
const call = async (panel, command, ...args) => {
  if (!desktop) {
    showError(panel, command, 'This page runs outside the Mervo Studio desktop app.');
    return undefined;
  }
  try {
    const answer = await desktop.invoke(command, ...args);
    clearError(panel);
    return answer;
  } catch (error) {
    showError(panel, command, error);
    return undefined;
  }
};

function element(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(label, onClick, className = 'small') {
  const b = element('button', className, label);
  b.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick();
  });
  return b;
}

const percent = (fraction) => `${Math.round(Math.max(0, Math.min(1, fraction)) * 100)} %`;

function formatSeconds(seconds) {
  if (!Number.isFinite(seconds)) return '–';
  const m = Math.floor(seconds / 60);
  const s = seconds - m * 60;
  return `${m}:${s.toFixed(2).padStart(5, '0')}`;
}

// ---- panels -----------------------------------------------------------------------------------

function showPanel(name) {
  for (const tab of $$('.tab')) {
    tab.classList.toggle('active', tab.dataset.panel === name);
  }
  for (const panel of $$('.panel')) panel.hidden = panel.dataset.panel !== name;
  if (name === 'audio') fillAudioVideos();
  history.replaceState(null, '', `#${name}`);
}

// ---- projects ---------------------------------------------------------------------------------

const newDocument = (name) =>
  JSON.stringify({ name, fps: 30, tracks: [{ kind: 'video', clips: [] }, { kind: 'audio', clips: [] }] }, null, 2);

// The clips in a project document (0 for a document of another shape).
function clipCount(text) {
  try {
    const doc = JSON.parse(text);
    return (doc.tracks || []).reduce((n, t) => n + ((t && t.clips) || []).length, 0);
  } catch {
    return 0;
  }
}

async function refreshProjects() {
  const names = await call('projects', 'list_projects');
  if (!Array.isArray(names)) return;
  const metas = (await call('projects', 'list_projects_meta')) || [];
  const byName = new Map();
  for (const text of metas) {
    try {
      const meta = JSON.parse(text);
      if (meta && typeof meta.name === 'string') byName.set(meta.name, meta);
    } catch {
      // metadata of another shape: the project is listed without it
    }
  }
  const list = $('project-list');
  list.replaceChildren();
  $('project-empty').hidden = names.length > 0;
  for (const name of names) {
    const meta = byName.get(name) || {};
    const row = element('tr');
    row.dataset.name = name;
    row.classList.toggle('selected', name === $('project-name').value.trim());
    row.append(
      element('td', 'name', name),
      element('td', 'meta', meta.clipCount === undefined ? '–' : String(meta.clipCount)),
      element('td', 'meta', meta.updatedAt ? new Date(meta.updatedAt).toLocaleString() : '–'),
    );
    const buttons = element('td', 'buttons');
    buttons.append(
      button('Open', () => openProject(name)),
      button('Delete', () => deleteProject(name), 'small danger'),
    );
    row.append(buttons);
    row.addEventListener('click', () => openProject(name));
    list.append(row);
  }
}

async function saveProject() {
  const name = $('project-name').value;
  const content = $('project-content').value || newDocument(name.trim());
  const saved = await call('projects', 'save_project', { name, content });
  if (saved === undefined) return;
  const meta = { name: name.trim(), updatedAt: new Date().toISOString(), clipCount: clipCount(content) };
  await call('projects', 'save_project_meta', { name, content: JSON.stringify(meta) });
  await refreshProjects();
}

async function openProject(name) {
  const content = await call('projects', 'load_project', { name });
  if (content === undefined) return;
  $('project-name').value = name;
  $('project-content').value = content;
  for (const row of $('project-list').children) row.classList.toggle('selected', row.dataset.name === name);
}

async function deleteProject(name) {
  if ((await call('projects', 'delete_project', { name })) === undefined) return;
  if ($('project-name').value.trim() === name) {
    $('project-name').value = '';
    $('project-content').value = '';
  }
  await refreshProjects();
}

let lastExport = null;

async function exportProject() {
  const name = $('project-name').value.trim() || 'project';
  const bytes = new TextEncoder().encode($('project-content').value || newDocument(name));
  const saved = await call('projects', 'save_export_to_downloads', { filename: `${name}.json`, data: bytes });
  if (saved === undefined) return;
  lastExport = saved;
  $('export-path').textContent = `Exported to ${saved}`;
  $('export-done').hidden = false;
}

// ---- videos -----------------------------------------------------------------------------------

// The imported videos' records, kept by the page (the desktop app keeps the files).
const videoStore = {
  load() {
    try {
      const list = JSON.parse(localStorage.getItem('mervo.videos') || '[]');
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  },
  save(list) {
    localStorage.setItem('mervo.videos', JSON.stringify(list));
  },
};
let videos = videoStore.load();
let selectedVideo = null;
// Videos whose preview the engine could not play: they need converting.
const unplayable = new Set();

// What the progress bar is showing: an import (file names known once each is done) or the
// conversion of one named file.
const progress = { label: '', files: 0, last: 0 };

function startProgress(label) {
  progress.label = label;
  progress.files = 1;
  progress.last = 0;
  setProgress(0);
  $('video-progress').hidden = false;
}

function setProgress(fraction) {
  $('video-progress-fill').style.width = `${Math.max(0, Math.min(1, fraction)) * 100}%`;
  $('video-progress-percent').textContent = percent(fraction);
  const label = progress.files > 1 ? `${progress.label} (file ${progress.files})` : progress.label;
  $('video-progress-name').textContent = label;
}

function onConvertProgress(value) {
  const fraction = Math.max(0, Math.min(1, Number(value) || 0));
  // Each file's values start low again after the previous one reached 1.
  if (progress.last >= 1 && fraction < 1) progress.files += 1;
  progress.last = fraction;
  setProgress(fraction);
}

function finishProgress(label) {
  $('video-progress-name').textContent = label;
}

function addVideos(records) {
  for (const record of records) {
    videos = videos.filter((v) => v.id !== record.id);
    videos.unshift(record);
  }
  videoStore.save(videos);
  renderVideos();
}

function renderVideos() {
  const list = $('video-list');
  list.replaceChildren();
  $('video-empty').hidden = videos.length > 0;
  for (const video of videos) {
    const li = element('li');
    li.dataset.id = video.id;
    li.classList.toggle('selected', selectedVideo && selectedVideo.id === video.id);
    const info = element('div', 'grow');
    info.append(element('div', 'name', video.name));
    const size = video.width && video.height ? `${video.width}×${video.height}` : '';
    info.append(element('div', 'meta', [size, formatSeconds(video.duration)].filter(Boolean).join(' · ')));
    const needs = unplayable.has(video.id);
    const badge = element('span', needs ? 'badge warn' : 'badge',
      needs ? 'needs converting' : video.converted ? 're-encoded' : 'copied');
    li.append(element('div', 'thumb', '▶'), info, badge,
      button('Convert', () => convertVideo(video), needs ? 'small primary' : 'small'),
      button('Export', () => exportVideo(video)));
    li.addEventListener('click', () => previewVideo(video));
    list.append(li);
  }
}

async function importVideos() {
  startProgress('Importing videos');
  const records = await call('videos', 'import_desktop_videos');
  if (!Array.isArray(records)) {
    $('video-progress').hidden = true;
    return;
  }
  if (records.length === 0) {
    $('video-progress').hidden = true;
    return;
  }
  finishProgress(`Imported ${records.map((r) => r.name).join(', ')}`);
  addVideos(records);
  previewVideo(records[0]);
}

async function convertVideo(video) {
  startProgress(`Converting ${video.name}`);
  const record = await call('videos', 'convert_desktop_video', { sourcePath: video.sourcePath });
  if (!record) {
    $('video-progress').hidden = true;
    return;
  }
  finishProgress(`Converted ${record.name}`);
  unplayable.delete(video.id);
  addVideos([record]);
  previewVideo(record);
}

function previewStatus() {
  const v = $('preview');
  if (!selectedVideo) return;
  const states = ['nothing', 'metadata', 'current frame', 'future frames', 'enough data'];
  $('preview-status').textContent =
    `${selectedVideo.name} · ${formatSeconds(v.currentTime)} / ${formatSeconds(v.duration)} · ` +
    `${states[v.readyState] || v.readyState}`;
}

function previewVideo(video) {
  selectedVideo = video;
  const v = $('preview');
  v.src = video.url;
  v.load();
  previewStatus();
  renderVideos();
}

// A stored video into Downloads, in parts of 1 MiB: the streamed export.
async function exportVideo(video) {
  let response;
  try {
    response = await fetch(video.url);
    if (!response.ok) throw new Error(`The app server answered ${response.status}`);
  } catch (error) {
    showError('videos', 'GET ' + video.url, error);
    return;
  }
  const bytes = new Uint8Array(await response.arrayBuffer());
  const name = video.name.replace(/\.[^.]*$/, '') + '.mp4';
  const path = await call('videos', 'start_export_stream', { filename: name });
  if (path === undefined) return;
  startProgress(`Exporting ${name}`);
  const part = 1 << 20;
  for (let at = 0; at < bytes.length; at += part) {
    const data = bytes.subarray(at, Math.min(bytes.length, at + part));
    if ((await call('videos', 'write_export_stream_chunk', { path, position: at, data })) === undefined) return;
    setProgress((at + data.length) / bytes.length);
  }
  if ((await call('videos', 'finish_export_stream', { path })) === undefined) return;
  setProgress(1);
  finishProgress(`Exported to ${path}`);
}

// ---- audio ------------------------------------------------------------------------------------

let prepared = null; // { cacheId, video, speed }

function fillAudioVideos() {
  const select = $('audio-video');
  const current = select.value;
  select.replaceChildren();
  for (const video of videos) {
    const option = element('option', '', video.name);
    option.value = video.id;
    select.append(option);
  }
  if (videos.some((v) => v.id === current)) select.value = current;
  $('audio-prepare').disabled = videos.length === 0;
}

// The samples of a 16-bit PCM WAV file, its channels mixed: { rate, channels, samples }.
function readWav(buffer) {
  const view = new DataView(buffer);
  const text = (at, n) => String.fromCharCode(...new Uint8Array(buffer, at, n));
  if (buffer.byteLength < 12 || text(0, 4) !== 'RIFF' || text(8, 4) !== 'WAVE') throw new Error('not a WAV file');
  let at = 12;
  let format = null;
  while (at + 8 <= buffer.byteLength) {
    const id = text(at, 4);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === 'fmt ') {
      format = { channels: view.getUint16(body + 2, true), rate: view.getUint32(body + 4, true), bits: view.getUint16(body + 14, true) };
    } else if (id === 'data' && format) {
      if (format.bits !== 16) throw new Error(`${format.bits}-bit audio is not drawn`);
      const end = Math.min(buffer.byteLength, body + (size === 0xffffffff || size === 0 ? buffer.byteLength : size));
      const frames = Math.floor((end - body) / (2 * format.channels));
      const samples = new Float32Array(frames);
      for (let f = 0; f < frames; f += 1) {
        let sum = 0;
        for (let c = 0; c < format.channels; c += 1) sum += view.getInt16(body + (f * format.channels + c) * 2, true);
        samples[f] = sum / format.channels / 32768;
      }
      return { rate: format.rate, channels: format.channels, samples };
    }
    at = body + size + (size % 2);
  }
  throw new Error('the WAV file has no audio data');
}

function drawWaveform(wav) {
  const canvas = $('waveform');
  const g = canvas.getContext('2d');
  const { width, height } = canvas;
  g.clearRect(0, 0, width, height);
  g.fillStyle = '#1e293b';
  g.fillRect(0, height / 2, width, 1);
  const gradient = g.createLinearGradient(0, 0, width, 0);
  gradient.addColorStop(0, '#38bdf8');
  gradient.addColorStop(1, '#818cf8');
  g.fillStyle = gradient;
  // Drawn to the track's own peak, so that a quiet track still shows its shape.
  let peak = 0;
  for (const v of wav.samples) peak = Math.max(peak, Math.abs(v));
  const gain = peak > 0 ? 1 / peak : 1;
  const perColumn = Math.max(1, Math.floor(wav.samples.length / width));
  for (let x = 0; x < width; x += 1) {
    let min = 0;
    let max = 0;
    const from = x * perColumn;
    for (let i = from; i < from + perColumn && i < wav.samples.length; i += 1) {
      min = Math.min(min, wav.samples[i]);
      max = Math.max(max, wav.samples[i]);
    }
    const top = height / 2 - max * gain * (height / 2 - 8);
    const bottom = height / 2 - min * gain * (height / 2 - 8);
    g.fillRect(x, top, 1, Math.max(1, bottom - top));
  }
  return peak;
}

function clearWaveform() {
  const canvas = $('waveform');
  canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
}

async function prepareAudio() {
  const video = videos.find((v) => v.id === $('audio-video').value);
  if (!video) return;
  const speed = Number($('audio-speed').value);
  $('audio-status').textContent = `Preparing the audio of ${video.name} at ${speed}×…`;
  const cacheId = await call('audio', 'prepare_desktop_audio', { mediaId: video.id, speed });
  if (typeof cacheId !== 'string') {
    $('audio-status').textContent = '';
    return;
  }
  await releaseAudio();
  prepared = { cacheId, video, speed };
  const url = `/api/studio/desktop-audio/${cacheId}`;
  $('audio-release').disabled = false;
  try {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`The app server answered ${response.status}`);
    const wav = readWav(await response.arrayBuffer());
    const peak = drawWaveform(wav);
    const level = peak > 0 ? `peak ${(20 * Math.log10(peak)).toFixed(1)} dBFS` : 'silent';
    $('audio-status').textContent =
      `${video.name} at ${speed}× · ${formatSeconds(wav.samples.length / wav.rate)} · ` +
      `${wav.rate} Hz, ${wav.channels} channels · ${level}`;
  } catch (error) {
    showError('audio', 'GET ' + url, error);
  }
  const player = $('audio-player');
  player.src = url;
  player.play().catch(() => {});
}

async function releaseAudio() {
  if (!prepared) return;
  const { cacheId } = prepared;
  prepared = null;
  const player = $('audio-player');
  player.pause();
  player.removeAttribute('src');
  player.load();
  clearWaveform();
  $('audio-release').disabled = true;
  $('audio-status').textContent = 'Released.';
  await call('audio', 'cleanup_desktop_audio', { cacheId });
}

// ---- sound effects ----------------------------------------------------------------------------

// The editor's features that have a default sound.
const soundKeys = [
  ['transition:cross-fade', 'Cross-fade transition'],
  ['transition:wipe', 'Wipe transition'],
  ['animation:pop-in', 'Pop-in animation'],
  ['filter:vintage', 'Vintage filter'],
];
let sounds = [];

function playSound(sound) {
  const player = $('sound-player');
  player.src = sound.url;
  player.play().catch(() => {});
}

async function refreshSounds() {
  const listed = await call('sounds', 'list_desktop_sounds');
  if (!Array.isArray(listed)) return;
  sounds = listed;
  const list = $('sound-list');
  list.replaceChildren();
  $('sound-empty').hidden = sounds.length > 0;
  for (const sound of sounds) {
    const li = element('li');
    li.dataset.id = sound.id;
    const info = element('div', 'grow');
    info.append(element('div', 'name', sound.name), element('div', 'meta', sound.sourcePath));
    li.append(button('▶', () => playSound(sound), 'play'), info);
    li.addEventListener('click', () => playSound(sound));
    list.append(li);
  }
  await refreshDefaults();
}

async function refreshDefaults() {
  const table = $('sound-defaults');
  table.replaceChildren();
  for (const [key, label] of soundKeys) {
    const current = await call('sounds', 'get_desktop_sound_default', { key });
    const select = element('select');
    select.dataset.key = key;
    select.append(element('option', '', 'None'));
    select.firstChild.value = '';
    for (const sound of sounds) {
      const option = element('option', '', sound.name);
      option.value = sound.id;
      select.append(option);
    }
    select.value = typeof current === 'string' && sounds.some((s) => s.id === current) ? current : '';
    select.addEventListener('change', async () => {
      if (!select.value) return;
      await call('sounds', 'set_desktop_sound_default', { key, soundId: select.value });
    });
    const row = element('tr');
    const labelCell = element('td', '', label);
    labelCell.append(element('div', 'meta', key));
    const pick = element('td', 'buttons');
    pick.append(select);
    row.append(labelCell, pick);
    table.append(row);
  }
}

async function importSound() {
  const sound = await call('sounds', 'import_desktop_sound');
  if (sound) await refreshSounds();
}

// ---- start ------------------------------------------------------------------------------------

function report(status) {
  return fetch('/api/studio/desktop-status', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(status),
  }).catch(() => {});
}

async function start() {
  // What the app server logs: the page as it was opened.
  const status = { href: location.href, bridge: Boolean(desktop) };
  for (const tab of $$('.tab')) tab.addEventListener('click', () => showPanel(tab.dataset.panel));
  const first = location.hash.slice(1);
  showPanel(['projects', 'videos', 'audio', 'sounds'].includes(first) ? first : 'projects');

  const connection = $('connection');
  if (!desktop) {
    connection.textContent = 'Not in the desktop app';
    connection.classList.add('bad');
    await report(status);
    return;
  }
  try {
    status.appDataDir = await desktop.invoke('get_app_data_dir', {});
  } catch (error) {
    status.error = String(error);
  }
  await report(status);

  desktop.listen('desktop-video-convert-progress', onConvertProgress);
  $('project-new').addEventListener('click', () => {
    $('project-name').value = '';
    $('project-content').value = newDocument('Untitled');
    $('project-name').focus();
  });
  $('project-save').addEventListener('click', saveProject);
  $('project-export').addEventListener('click', exportProject);
  $('export-reveal').addEventListener('click', () => lastExport && call('projects', 'reveal_in_explorer', { path: lastExport }));
  $('downloads-open').addEventListener('click', () => call('projects', 'open_downloads_folder'));
  $('video-import').addEventListener('click', importVideos);
  $('audio-prepare').addEventListener('click', prepareAudio);
  $('audio-release').addEventListener('click', releaseAudio);
  $('sound-import').addEventListener('click', importSound);
  const preview = $('preview');
  for (const event of ['loadedmetadata', 'loadeddata', 'canplay', 'seeked', 'timeupdate']) {
    preview.addEventListener(event, previewStatus);
  }
  preview.addEventListener('error', () => {
    if (!selectedVideo) return;
    unplayable.add(selectedVideo.id);
    showError('videos', 'preview', `${selectedVideo.name} cannot be played here; convert it.`);
    renderVideos();
  });
  window.addEventListener('pagehide', () => {
    releaseAudio();
  });

  renderVideos();
  await Promise.all([refreshProjects(), refreshSounds()]);

  // Connected once everything above answers to clicks.
  if (status.error) {
    connection.textContent = status.error;
    connection.classList.add('bad');
  } else {
    connection.textContent = 'Desktop app connected';
    connection.classList.add('ok');
    $('app-data').textContent = `App data: ${status.appDataDir}`;
  }
}

start();
