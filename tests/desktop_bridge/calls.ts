// Calls of the page's API against the declarations the build wrote from the command table: the
// first function's must type-check; each call of the second is a mistake the check must catch,
// marked @ts-expect-error, which fails the check when the call is accepted.
import { invoke, listen } from '@mervo/desktop-bridge';
import type { Bytes, DesktopVideo, SoundRecord } from '@mervo/desktop-bridge';

export async function right(bytes: Uint8Array): Promise<void> {
  const dir: string = await invoke('get_app_data_dir');
  await invoke('get_app_data_dir', {});
  const saved: string = await invoke('save_project', { name: 'a', content: '{}' });
  const names: string[] = await invoke('list_projects');
  const nothing: null = await invoke('delete_project', { name: 'a' });
  for (const data of [bytes, bytes.buffer as ArrayBuffer, [1, 2, 3]] satisfies Bytes[])
    await invoke('save_export_to_downloads', { filename: 'a.bin', data });
  const path = await invoke('start_export_stream', { filename: 'clip.mp4' });
  await invoke('write_export_stream_chunk', { path, position: 0, data: bytes });
  const videos: DesktopVideo[] = await invoke('import_desktop_videos');
  const converted: DesktopVideo = await invoke('convert_desktop_video', { sourcePath: 'a.mov' });
  const cacheId: string = await invoke('prepare_desktop_audio', { mediaId: converted.id, speed: 1.5 });
  const sound: SoundRecord | null = await invoke('import_desktop_sound');
  const chosen: string | null = await invoke('get_desktop_sound_default', { key: 'filter:vintage' });
  const stop: () => void = listen('desktop-video-convert-progress', (value: number) => value);
  const viaWindow: string[] | undefined = await window.mervoDesktop?.invoke('list_projects_meta');
  stop();
  void [dir, saved, names, nothing, videos, cacheId, sound, chosen, viaWindow];
}

export async function wrong(): Promise<void> {
  // @ts-expect-error: a misspelt command
  await invoke('save_projet', { name: 'a', content: '{}' });
  // @ts-expect-error: a misspelt argument
  await invoke('save_project', { nmae: 'a', content: '{}' });
  // @ts-expect-error: a missing argument
  await invoke('save_project', { name: 'a' });
  // @ts-expect-error: no arguments for a command that needs them
  await invoke('reveal_in_explorer');
  // @ts-expect-error: a number where text goes
  await invoke('load_project', { name: 1 });
  // @ts-expect-error: text where a number goes
  await invoke('write_export_stream_chunk', { path: 'p', position: '0', data: [1] });
  // @ts-expect-error: text where bytes go
  await invoke('save_export_to_downloads', { filename: 'a', data: 'bytes' });
  // @ts-expect-error: an argument for a command that reads none
  await invoke('list_projects', { all: true });
  // @ts-expect-error: the answer is a list of names
  const name: string = await invoke('list_projects');
  // @ts-expect-error: the answer may be null
  const sound: SoundRecord = await invoke('import_desktop_sound');
  // @ts-expect-error: a member the record lacks
  const where: string = (await invoke('convert_desktop_video', { sourcePath: 'a' })).path;
  // @ts-expect-error: a misspelt event
  listen('desktop-video-convert-progres', () => {});
  // @ts-expect-error: the payload is a number
  listen('desktop-video-convert-progress', (value: string) => value);
  // @ts-expect-error: the shell's own bridge object is typed alike
  await window.mervoDesktop?.invoke('save_projet', {});
  void [name, sound, where];
}
