// The Mervo Studio desktop shell's commands and events as the page sees them. Written by the
// shell's build from its command table: do not edit. After a change of the table, build and
// copy build/packages/desktop-bridge/api.d.ts here (packages/desktop-bridge/README.md).

/** A byte array: raw bytes as a Uint8Array or an ArrayBuffer, or an array of numbers 0-255. */
export type Bytes = Uint8Array | ArrayBuffer | number[];

/** An imported video: the shell's copy in its media store, served by the app server at url. */
export interface DesktopVideo {
  /** The media id: 32 hexadecimal digits. */
  id: string;
  /** The chosen file's name with its extension. */
  name: string;
  /** Where the app server serves the stored copy: /api/studio/desktop-media/<id>. */
  url: string;
  /** The chosen file's full path. */
  sourcePath: string;
  /** Seconds, as the source's probe gave them; 0 when unknown. */
  duration: number;
  /** The source's picture width in pixels (also when the copy was scaled). */
  width: number;
  /** The source's picture height in pixels. */
  height: number;
  /** False only when the copy took over the picture and the sound unchanged. */
  converted: boolean;
}

/** A sound of the library: the shell's copy, served by the app server at url. */
export interface SoundRecord {
  /** The sound's id in the library. */
  id: string;
  /** The picked file's name with its extension. */
  name: string;
  /** Where the file was picked. */
  sourcePath: string;
  /** Where the app server serves the copy: /api/studio/desktop-library-sound/<id>. */
  url: string;
}

/** Every command of the shell: the arguments it reads and what it answers. */
export interface Commands {
  cleanup_desktop_audio: {
    args: { cacheId: string };
    answer: null;
  };
  convert_desktop_video: {
    args: { sourcePath: string };
    answer: DesktopVideo;
  };
  delete_project: {
    args: { name: string };
    answer: null;
  };
  finish_export_stream: {
    args: { path: string };
    answer: string;
  };
  get_app_data_dir: {
    args: Record<string, never>;
    answer: string;
  };
  get_desktop_sound_default: {
    args: { key: string };
    answer: string | null;
  };
  import_desktop_sound: {
    args: Record<string, never>;
    answer: SoundRecord | null;
  };
  import_desktop_videos: {
    args: Record<string, never>;
    answer: DesktopVideo[];
  };
  list_desktop_sounds: {
    args: Record<string, never>;
    answer: SoundRecord[];
  };
  list_projects: {
    args: Record<string, never>;
    answer: string[];
  };
  list_projects_meta: {
    args: Record<string, never>;
    answer: string[];
  };
  load_project: {
    args: { name: string };
    answer: string;
  };
  open_downloads_folder: {
    args: Record<string, never>;
    answer: null;
  };
  prepare_desktop_audio: {
    args: { mediaId: string; speed: number };
    answer: string;
  };
  reveal_in_explorer: {
    args: { path: string };
    answer: null;
  };
  save_export_to_downloads: {
    args: { filename: string; data: Bytes };
    answer: string;
  };
  save_project: {
    args: { name: string; content: string };
    answer: string;
  };
  save_project_meta: {
    args: { name: string; content: string };
    answer: string;
  };
  set_desktop_sound_default: {
    args: { key: string; soundId: string };
    answer: null;
  };
  start_export_stream: {
    args: { filename: string };
    answer: string;
  };
  write_export_stream_chunk: {
    args: { path: string; position: number; data: Bytes };
    answer: null;
  };
}

/** Every event of the shell: what its listeners receive. */
export interface Events {
  /** How far the conversion of the current file is: 0 to 1, exactly 1 at the end of each file. */
  "desktop-video-convert-progress": number;
}

export type CommandName = keyof Commands;
export type EventName = keyof Events;
