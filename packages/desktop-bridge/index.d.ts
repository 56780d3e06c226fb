// @mervo/desktop-bridge: the Mervo Studio desktop shell's commands and events, typed. The
// commands, their arguments and answers and the events come from api.d.ts, which the shell's
// build writes from the table the shell dispatches on; this file adds the calls.
import type { CommandName, Commands, EventName, Events } from './api.js';

export * from './api.js';

/** The arguments of a command, as one object. */
export type CommandArgs<C extends CommandName> = Commands[C]['args'];
/** What a command answers (the resolved value of its Promise). */
export type CommandAnswer<C extends CommandName> = Commands[C]['answer'];
/** What the listeners of an event receive. */
export type EventPayload<E extends EventName> = Events[E];
/** The arguments after the command's name: none needed for a command that reads none. */
export type InvokeArgs<C extends CommandName> = {} extends CommandArgs<C>
  ? [args?: CommandArgs<C>]
  : [args: CommandArgs<C>];

/** What the shell puts on `window.mervoDesktop` of the Studio page (and of no other page). */
export interface MervoDesktop {
  /**
   * Calls a command. Resolves with its answer; rejects with the shell's error text, a string
   * meant to be shown as it is.
   */
  invoke<C extends CommandName>(command: C, ...args: InvokeArgs<C>): Promise<CommandAnswer<C>>;
  /** Listens for an event; returns the function that stops listening. */
  listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void;
}

declare global {
  interface Window {
    /** The desktop shell's bridge; undefined when the page runs in a plain browser. */
    readonly mervoDesktop?: MervoDesktop;
  }
}

/** Whether the page runs inside the desktop shell (its bridge is there). */
export function isDesktop(): boolean;

/**
 * Calls a command of the desktop shell. Resolves with its answer; rejects with the shell's error
 * text (a string), or, outside the shell, with "This page runs outside the Mervo Studio desktop
 * app.".
 */
export function invoke<C extends CommandName>(
  command: C,
  ...args: InvokeArgs<C>
): Promise<CommandAnswer<C>>;

/**
 * Listens for an event of the desktop shell; returns the function that stops listening.
 * Outside the shell no event comes, and the returned function does nothing.
 */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayload<E>) => void,
): () => void;
