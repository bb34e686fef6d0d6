import { PeopleScreen } from './PeopleScreen.jsx';
import { SettingsScreen } from './SettingsScreen.jsx';
import { PresentationsScreen } from './presentations/PresentationsScreen.jsx';

// Main view name -> screen component. Screens not built yet are null and the
// frame shows its own placeholder for them.
export const VIEWS = {
  discussion: null,
  channels: null,
  music: null,
  albums: null,
  presentations: PresentationsScreen,
  people: PeopleScreen,
  settings: SettingsScreen,
};
