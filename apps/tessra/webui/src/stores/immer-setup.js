// Shared immer settings for the global stores.
import { enableMapSet, setAutoFreeze } from 'immer';

enableMapSet();
// Stores hold React nodes and objects that screens own (documents, replies);
// freezing them deeply would freeze the caller's objects too.
setAutoFreeze(false);
