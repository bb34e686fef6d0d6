// Main view name -> screen component. Screens not built yet are null and the
// frame shows its own placeholder for them.
import { BrowseTimeline } from './browse/BrowseTimeline.jsx';
import { PeopleScreen } from './people/PeopleScreen.jsx';
import { PresentationsScreen } from './presentations/PresentationsScreen.jsx';
import { SettingsScreen } from './settings/SettingsScreen.jsx';
import { MusicScreen } from './music/MusicScreen.jsx';
import { AlbumsScreen } from './albums/AlbumsScreen.jsx';
import { ChannelsScreen } from './channels/ChannelsScreen.jsx';

export const VIEWS = {
  discussion: BrowseTimeline,
  channels: ChannelsScreen,
  music: MusicScreen,
  albums: AlbumsScreen,
  presentations: PresentationsScreen,
  people: PeopleScreen,
  settings: SettingsScreen,
};
