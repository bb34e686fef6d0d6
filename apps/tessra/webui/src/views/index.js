// Main view name -> screen component. Screens not built yet are null and the
// frame shows its own placeholder for them. Browse, the default view, is in the
// first bundle; the others load when first opened, so the first frame does not
// wait for their code (the frame shows them inside a Suspense boundary).
import { lazy } from 'react';
import { BrowseTimeline } from './browse/BrowseTimeline.jsx';

const screen = (load, name) => lazy(() => load().then((m) => ({ default: m[name] })));

export const VIEWS = {
  discussion: BrowseTimeline,
  channels: screen(() => import('./channels/ChannelsScreen.jsx'), 'ChannelsScreen'),
  music: screen(() => import('./music/MusicScreen.jsx'), 'MusicScreen'),
  albums: screen(() => import('./albums/AlbumsScreen.jsx'), 'AlbumsScreen'),
  presentations: screen(() => import('./presentations/PresentationsScreen.jsx'), 'PresentationsScreen'),
  people: screen(() => import('./people/PeopleScreen.jsx'), 'PeopleScreen'),
  settings: screen(() => import('./settings/SettingsScreen.jsx'), 'SettingsScreen'),
};
