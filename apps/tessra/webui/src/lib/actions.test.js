import { describe, expect, it } from 'vitest';
import { ActionRegistry, actionProps, getAction } from './actions.js';

describe('actionProps', () => {
  it.each([
    ['nav.browse', { 'data-action': 'nav.browse', 'data-testid': 'nav-browse', 'aria-label': 'Browse', title: 'View timeline with discussions and posts' }],
    ['discussion.members.view', { 'data-action': 'discussion.members.view', 'data-testid': 'discussion-members-view', 'aria-label': 'View Members', title: 'See who is in this discussion' }],
    // Keys outside the registry: fallback label, no tooltip.
    ['channel.transfer', { 'data-action': 'channel.transfer', 'data-testid': 'channel-transfer', 'aria-label': 'Transfer channel' }],
    ['comment.toggleReplies', { 'data-action': 'comment.toggleReplies', 'data-testid': 'comment-toggleReplies', 'aria-label': 'ToggleReplies comment' }],
    ['channels.continue', { 'data-action': 'channels.continue', 'data-testid': 'channels-continue', 'aria-label': 'Continue channels' }],
  ])('%s', (key, props) => {
    expect(actionProps(key)).toEqual(props);
  });

  it('does not treat inherited object members as registry keys', () => {
    expect(getAction('toString')).toEqual({ label: 'ToString' });
  });

  it('the registry holds 62 entries, each with label, description and a known category', () => {
    const categories = new Set(['Navigation', 'Create', 'Discussion', 'Comment', 'Video', 'Channel', 'Profile', 'Settings', 'Identity', 'Storage', 'App', 'Debug', 'File', 'Form']);
    const entries = Object.entries(ActionRegistry);
    expect(entries.length).toBe(62);
    for (const [key, e] of entries) {
      expect(key).toMatch(/^[a-z]+(\.[a-z][A-Za-z]*)+$/);
      expect(e.label && e.description && categories.has(e.category)).toBe(true);
    }
  });
});
