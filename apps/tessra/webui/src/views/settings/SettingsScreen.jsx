// Settings: transfers, trash, the schema explorer and the reset area.
import { Tab, TabList, TabPanel, Tabs } from 'react-tabs';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { actionProps } from '../../lib/actions.js';
import { TransfersPanel } from '../../components/TransfersPanel.jsx';
import { TrashList } from '../../components/TrashList.jsx';
import { SchemaExplorer } from './SchemaExplorer.jsx';
import '../../styles/people-settings.css';

export const RESET_TEXT =
  'This will clear all app data (database and files) while keeping your identity. The server will restart. This action cannot be undone.';

export function SettingsScreen() {
  const deleteIdentity = useConnectionStore((s) => s.deleteIdentity);
  const confirm = useUiStore((s) => s.confirm);

  // Clearing cannot be undone, so it asks first.
  const reset = async () => {
    const ok = await confirm.show({
      title: 'Clear App Data',
      message: RESET_TEXT,
      confirmText: 'Clear App Data',
      danger: true,
    });
    if (ok) await deleteIdentity();
  };

  return (
    <div className="settings-container" data-testid="settings-screen">
      <Tabs className="settings-tabs" selectedTabClassName="selected">
        <TabList className="settings-tab-list">
          <Tab className="settings-tab" data-testid="settings-tab-transfers">Transfers</Tab>
          <Tab className="settings-tab" data-testid="settings-tab-trash">Trash</Tab>
          <Tab className="settings-tab" data-testid="settings-tab-schema">Schema</Tab>
          <Tab className="settings-tab" data-testid="settings-tab-reset">Reset</Tab>
        </TabList>
        <TabPanel className="settings-panel">
          <TransfersPanel />
        </TabPanel>
        <TabPanel className="settings-panel">
          <TrashList />
        </TabPanel>
        <TabPanel className="settings-panel">
          <SchemaExplorer />
        </TabPanel>
        <TabPanel className="settings-panel">
          <div className="danger-zone">
            <p className="warning-text">{RESET_TEXT}</p>
            <button type="button" {...actionProps('settings.deleteIdentity')} className="btn btn-danger" onClick={reset}>
              Clear App Data
            </button>
          </div>
        </TabPanel>
      </Tabs>
    </div>
  );
}
