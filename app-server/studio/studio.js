// The Studio page: projects, videos, decoded audio and sound effects through the desktop app's
// native commands (window.mervoDesktop.invoke / listen).
'use strict';

const $ = (id) => document.getElementById(id);
const desktop = window.mervoDesktop;

// ---- calling the desktop app ------------------------------------------------------------------

// A command's rejection as a sentence for the user. A command this version of the desktop app
// does not offer, or a call the app refuses, gets a plain explanation instead of the raw text.
function describeFailure(command, error) {
  const text = String(error);
  if (/^Command \S+ not found$/.test(text)) {
    return `This version of the desktop app does not offer "${command}" yet.`;
  }
  if (/ not allowed on window /.test(text)) {
    return `The desktop app refused "${command}" from this page.`;
  }
  return text;
}

function showNotice(text, isError) {
  const notice = $('notice');
  notice.textContent = text;
  notice.classList.toggle('error', Boolean(isError));
  notice.hidden = false;
}

// Calls a command; on failure shows why (in the notice, or through `onFailure`) and resolves
// with undefined.
async function call(command, args = {}, onFailure = (text) => showNotice(text, true)) {
  if (!desktop) {
    onFailure('This page runs outside the Mervo Studio desktop app; desktop features are off.');
    return undefined;
  }
  try {
    return await desktop.invoke(command, args);
  } catch (error) {
    onFailure(describeFailure(command, error));
    return undefined;
  }
}

// Shows a failure as the only entry of a list (for the lists filled when the page opens).
const failureIn = (list) => (text) => {
  clear(list);
  const li = document.createElement('li');
  li.className = 'meta';
  li.textContent = text;
  list.appendChild(li);
};

function clear(element) {
  while (element.firstChild) element.removeChild(element.firstChild);
}

function item(label, meta, onClick) {
  const li = document.createElement('li');
  const name = document.createElement('span');
  name.textContent = label;
  li.appendChild(name);
  if (meta) {
    const extra = document.createElement('span');
    extra.className = 'meta';
    extra.textContent = meta;
    li.appendChild(extra);
  }
  if (onClick) li.addEventListener('click', () => onClick(li));
  return li;
}

function select(list, li) {
  for (const other of list.children) other.classList.remove('selected');
  li.classList.add('selected');
}

// ---- projects -----------------------------------------------------------------------------------

async function refreshProjects() {
  const list = $('project-list');
  const names = await call('list_projects', {}, failureIn(list));
  if (!Array.isArray(names)) return;
  clear(list);
  const metas = (await call('list_projects_meta', {}, () => {})) || [];
  const updated = new Map();
  for (const text of metas) {
    try {
      const meta = JSON.parse(text);
      if (meta && typeof meta.name === 'string') updated.set(meta.name, meta.updatedAt);
    } catch {
      // metadata of another shape: shown without a date
    }
  }
  for (const name of names) {
    const when = updated.get(name);
    list.appendChild(
      item(name, when ? new Date(when).toLocaleString() : '', (li) => {
        select(list, li);
        $('project-name').value = name;
        openProject();
      }),
    );
  }
}

async function saveProject() {
  const name = $('project-name').value;
  const content = $('project-content').value || JSON.stringify({ name, clips: [] }, null, 2);
  const saved = await call('save_project', { name, content });
  if (saved === undefined) return;
  await call('save_project_meta', {
    name,
    content: JSON.stringify({ name, updatedAt: new Date().toISOString() }),
  });
  showNotice(`Saved to ${saved}`);
  refreshProjects();
}

async function openProject() {
  const content = await call('load_project', { name: $('project-name').value });
  if (content !== undefined) $('project-content').value = content;
}

async function deleteProject() {
  const name = $('project-name').value;
  if ((await call('delete_project', { name })) === undefined) return;
  showNotice(`Deleted ${name}`);
  refreshProjects();
}

let lastExport = null;

async function exportProject() {
  const name = $('project-name').value.trim() || 'project';
  const bytes = new TextEncoder().encode($('project-content').value);
  const saved = await call('save_export_to_downloads', { filename: `${name}.json`, data: bytes });
  if (saved === undefined) return;
  lastExport = saved;
  $('export-reveal').disabled = false;
  showNotice(`Exported to ${saved}`);
}

// ---- videos and decoded audio ---------------------------------------------------------------

let selectedVideo = null;
let preparedAudio = null;

function addVideo(video) {
  const list = $('video-list');
  const size = video.width && video.height ? `${video.width}×${video.height}` : '';
  const length = video.duration ? `${video.duration.toFixed(1)} s` : '';
  list.appendChild(
    item(video.name, [size, length].filter(Boolean).join(' · '), (li) => {
      select(list, li);
      selectedVideo = video;
      const preview = $('preview');
      preview.src = video.url;
      preview.hidden = false;
      $('audio-prepare').disabled = false;
    }),
  );
}

async function importVideos() {
  const progress = $('convert-progress');
  progress.hidden = false;
  progress.firstElementChild.style.width = '0';
  const videos = await call('import_desktop_videos');
  progress.hidden = true;
  if (!Array.isArray(videos)) return;
  videos.forEach(addVideo);
  if (videos.length) showNotice(`Imported ${videos.length} video${videos.length === 1 ? '' : 's'}`);
}

async function prepareAudio() {
  if (!selectedVideo) return;
  const speed = Number($('audio-speed').value);
  const cacheId = await call('prepare_desktop_audio', { mediaId: selectedVideo.id, speed });
  if (typeof cacheId !== 'string') return;
  await releaseAudio();
  preparedAudio = cacheId;
  const audio = $('audio-preview');
  audio.src = `/api/studio/desktop-audio/${cacheId}`;
  audio.hidden = false;
  $('audio-cleanup').disabled = false;
}

async function releaseAudio() {
  if (!preparedAudio) return;
  const cacheId = preparedAudio;
  preparedAudio = null;
  const audio = $('audio-preview');
  audio.removeAttribute('src');
  audio.hidden = true;
  $('audio-cleanup').disabled = true;
  await call('cleanup_desktop_audio', { cacheId });
}

// ---- sound effects --------------------------------------------------------------------------

async function refreshSounds() {
  const list = $('sound-list');
  const sounds = await call('list_desktop_sounds', {}, failureIn(list));
  if (!Array.isArray(sounds)) return;
  clear(list);
  for (const sound of sounds) {
    const li = item(sound.name, '', (row) => {
      select(list, row);
      const audio = $('sound-preview');
      audio.src = sound.url;
      audio.hidden = false;
      audio.play().catch(() => {});
    });
    const makeDefault = document.createElement('button');
    makeDefault.textContent = 'Make default';
    makeDefault.addEventListener('click', async (event) => {
      event.stopPropagation();
      const key = $('sound-key').value.trim();
      if ((await call('set_desktop_sound_default', { key, soundId: sound.id })) !== undefined) {
        showNotice(`${sound.name} is now the default for ${key}`);
      }
    });
    li.appendChild(makeDefault);
    list.appendChild(li);
  }
}

async function importSound() {
  const sound = await call('import_desktop_sound');
  if (sound) {
    showNotice(`Added ${sound.name}`);
    refreshSounds();
  }
}

async function showSoundDefault() {
  const key = $('sound-key').value.trim();
  const id = await call('get_desktop_sound_default', { key });
  if (id === null) showNotice(`No default sound for ${key}`);
  else if (typeof id === 'string') showNotice(`Default for ${key}: ${id}`);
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
  const connection = $('connection');
  const status = { href: location.href, bridge: Boolean(desktop) };
  if (desktop) {
    try {
      status.appDataDir = await desktop.invoke('get_app_data_dir', {});
      connection.textContent = 'Connected to the desktop app';
      connection.classList.add('ok');
      $('app-data').textContent = `App data: ${status.appDataDir}`;
    } catch (error) {
      status.error = String(error);
      connection.textContent = describeFailure('get_app_data_dir', error);
      connection.classList.add('bad');
    }
  } else {
    connection.textContent = 'Not running inside the desktop app';
    connection.classList.add('bad');
  }
  await report(status);
  if (!desktop) return;

  desktop.listen('desktop-video-convert-progress', (progress) => {
    const bar = $('convert-progress');
    bar.hidden = false;
    const fraction = Math.max(0, Math.min(1, Number(progress) || 0));
    bar.firstElementChild.style.width = `${fraction * 100}%`;
  });

  $('project-save').addEventListener('click', saveProject);
  $('project-load').addEventListener('click', openProject);
  $('project-delete').addEventListener('click', deleteProject);
  $('project-export').addEventListener('click', exportProject);
  $('downloads-open').addEventListener('click', () => call('open_downloads_folder'));
  $('export-reveal').addEventListener('click', () => lastExport && call('reveal_in_explorer', { path: lastExport }));
  $('video-import').addEventListener('click', importVideos);
  $('audio-prepare').addEventListener('click', prepareAudio);
  $('audio-cleanup').addEventListener('click', releaseAudio);
  $('sound-import').addEventListener('click', importSound);
  $('sound-default-get').addEventListener('click', showSoundDefault);
  window.addEventListener('pagehide', () => {
    releaseAudio();
  });

  refreshProjects();
  refreshSounds();
}

start();
