// A web project's use of the installed @mervo/desktop-bridge: its calls type-check, and a wrong
// one is caught (each marked @ts-expect-error, which fails the check when the call is accepted).
import { invoke, isDesktop, listen } from '@mervo/desktop-bridge';
import type { CommandAnswer, DesktopVideo, SoundRecord } from '@mervo/desktop-bridge';

export async function importWithProgress(show: (fraction: number) => void): Promise<string[]> {
  if (!isDesktop()) return [];
  const stop = listen('desktop-video-convert-progress', (fraction) => show(fraction));
  try {
    const videos: DesktopVideo[] = await invoke('import_desktop_videos');
    return videos.map((video) => `${video.name} ${video.width}x${video.height} ${video.url}`);
  } finally {
    stop();
  }
}

export async function soundOf(key: string): Promise<SoundRecord | undefined> {
  const id = await invoke('get_desktop_sound_default', { key });
  const sounds: CommandAnswer<'list_desktop_sounds'> = await invoke('list_desktop_sounds');
  return sounds.find((sound) => sound.id === id);
}

export async function mistakes(): Promise<void> {
  // @ts-expect-error: a misspelt command
  await invoke('save_projet', { name: 'a', content: '{}' });
  // @ts-expect-error: a misspelt argument
  await invoke('save_project', { nmae: 'a', content: '{}' });
  // @ts-expect-error: the answer may be null
  const sound: SoundRecord = await invoke('import_desktop_sound');
  void sound;
}
