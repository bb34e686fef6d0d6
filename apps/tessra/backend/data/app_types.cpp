/*
 * Builds the specifications of the application's document types and hands them to a document
 * store. Small builders at the top make language maps, permissions, fields, rules and actions;
 * every type definition starts from base(), then fills in sharing, a delete action, rules for
 * child documents, rules for its own fields and the field schema as it needs them. The specs are
 * plain values built afresh on each call, so the sole shared state is the static table in
 * app_types(). That table pairs type names with their definition functions, and
 * register_app_types() walks it in order, calls the functions and moves the results into the
 * store.
 */
#include "tessra/backend/data/app_types.h"

namespace tessra::data {

using ds::ActionSpec;
using ds::Category;
using ds::ChildRules;
using ds::FieldKind;
using ds::FieldMap;
using ds::FieldRuleSpec;
using ds::FieldSpec;
using ds::LangMap;
using ds::Permission;
using ds::TypeSpec;

namespace {

// Stands for an absent label, description, confirmation, length, icon or member table. The
// optional parameters below are positional, so a call that sets a later one has to pass NO for
// those it skips.
constexpr auto NO = std::nullopt;
using OptText = std::optional<LangMap>;

// English first, Finnish second. Both are plain strings, so swapped arguments compile and put each
// text under the wrong code.
LangMap L(std::string en, std::string fi) { return lang_map({{"en", std::move(en)}, {"fi", std::move(fi)}}); }
// For texts given in English alone, such as descriptions and some field labels. Labels of actions
// and rules use L() instead, because a test demands a Finnish text beside the English one.
LangMap E(std::string en) { return lang_map_one("en", std::move(en)); }

// Names the document field that holds the permitted user; written out as a rule it is the plain
// string "uid". parent_owner() is written "^uid", the same field on the parent document, so the
// two are not interchangeable.
Permission owner() { return Permission::field("uid"); }
Permission parent_owner() { return Permission::parent_field("uid"); }
// The role should be one of those the type passes to members_field(), since the enum there rejects
// other values. Discussion, for example, knows admin and member, while channel knows admin, editor
// and viewer.
Permission role(const char* r) { return Permission::role(r); }

// The base of all the other field builders. The maximum is inclusive: with 64, a text of 64
// letters passes and one of 65 fails. An Object made directly here has no property list, which
// leaves its contents undescribed; object() is the builder that adds one.
FieldSpec field(FieldKind kind, bool required = false, OptText label = NO, std::optional<uint64_t> max = NO) {
  FieldSpec f;
  f.kind = kind;
  f.required = required;
  f.label = std::move(label);
  f.max_length = max;
  return f;
}

// Takes the spec by value and returns it, so that it can be wrapped around field() inside a braced
// field map. placeholder(), described() and reference() set different members, hence their nesting
// order does not matter.
FieldSpec placeholder(FieldSpec f, LangMap text) {
  f.placeholder = std::move(text);
  return f;
}

FieldSpec described(FieldSpec f, LangMap text) {
  f.description = std::move(text);
  return f;
}

// A Hash field that holds the hash of a document of type doc, named by its field display.
FieldSpec reference(FieldSpec f, std::string doc, std::string display = "name") {
  // Nothing here checks that doc is a registered type or that display is one of its fields. The
  // default "name" suits discussion and channel; a comment and a profile have no such field, so
  // their references pass "comment" and "alias".
  f.ref_doc = std::move(doc);
  f.ref_display = std::move(display);
  return f;
}

// The label comes before the required flag here, the reverse of field(). The flag concerns the
// object as a whole: an optional object may be absent even when some of its properties are
// required within it.
FieldSpec object(FieldMap props, OptText label = NO, bool required = false) {
  FieldSpec f = field(FieldKind::Object, required, std::move(label));
  f.properties = std::move(props);
  return f;
}

// One spec describes all elements. items_form tells which member holds the element description, so
// it has to be set together with items here and with item_properties in array_of_maps(). Arrays
// from both builders are optional.
FieldSpec array_of(FieldSpec element, OptText label) {
  FieldSpec f = field(FieldKind::Array, false, std::move(label));
  f.items_form = FieldSpec::ItemsForm::One;
  f.items.push_back(std::move(element));
  return f;
}

// For elements that are maps with named properties. The required flags inside props apply to an
// element, not to the array: an album needs no photos, but a photo that is present needs its file.
FieldSpec array_of_maps(FieldMap props, OptText label) {
  FieldSpec f = field(FieldKind::Array, false, std::move(label));
  f.items_form = FieldSpec::ItemsForm::Properties;
  f.item_properties = std::move(props);
  return f;
}

// A value outside the list fails validation, as "maybe" does for an invite's status. The field
// itself is optional, so a document without it still passes, and no default is filled in here.
FieldSpec enum_of(std::vector<std::string> values, OptText label) {
  FieldSpec f = field(FieldKind::Enum, false, std::move(label));
  f.values = std::move(values);
  return f;
}

// A file reference whose name and type are bounded (attachments, video files).
FieldMap bounded_file_keys() {
  // Returns a new map on each call, which lets video_post_type_definition() add keys to its copy
  // without touching the attachment schema. file_ref_field() has the same three keys but sets no
  // length limits.
  return {{"hash", field(FieldKind::Hash, true)},
          {"name", field(FieldKind::String, true, NO, 256)},
          {"type", field(FieldKind::String, true, NO, 64)}};
}

// members[]: {userId, role}; the four shared contexts also keep its history
// and declare it as their member list.
FieldSpec members_field(std::vector<std::string> roles, const std::optional<std::string>& temporal_table) {
  // roles is copied into the enum because the member configuration below still needs it. Moving it
  // here would leave that configuration with an empty role list.
  FieldSpec f = array_of_maps({{"userId", field(FieldKind::Uid, true, E("User"))},
                               {"role", enum_of(roles, L("Role", "Rooli"))}},
                              L("Members", "Jäsenet"));
  // Without a table name the field is just a validated array: no history and no declared member
  // list. Channel takes this path, which agrees with the false members flag in its app_types()
  // row; the types that pass a table have true there.
  if (temporal_table) {
    // "userId" and "role" in these two configurations repeat the property names given above as
    // plain strings, so renaming a property means changing it in all of these places.
    f.temporal = ds::TemporalConfig{*temporal_table, "userId"};
    f.members = ds::MemberConfig{"userId", "role", std::move(roles)};
  }
  return f;
}

// Only the permission is mandatory. An action without a label is shown under its key, and confirm
// holds the question for the user, so leaving it out means that no question is declared.
ActionSpec action(Permission allow, OptText label = NO, OptText description = NO, OptText confirm = NO,
                  std::optional<std::string> icon = NO, Category category = Category::None) {
  ActionSpec a;
  a.rule = std::move(allow);
  a.label = std::move(label);
  a.description = std::move(description);
  a.confirm = std::move(confirm);
  a.icon = std::move(icon);
  a.category = category;
  return a;
}

// The counterpart of action() for a field, with the same parameter order, but the permission goes
// into allow instead of rule. The add and remove actions stay unset until array_rule() supplies
// them.
FieldRuleSpec rule(Permission allow, OptText label = NO, OptText description = NO, OptText confirm = NO,
                   std::optional<std::string> icon = NO, Category category = Category::None) {
  FieldRuleSpec r;
  r.allow = std::move(allow);
  r.label = std::move(label);
  r.description = std::move(description);
  r.confirm = std::move(confirm);
  r.icon = std::move(icon);
  r.category = category;
  return r;
}

// An array field rule with its add and remove actions.
FieldRuleSpec array_rule(FieldRuleSpec r, ActionSpec add, ActionSpec remove) {
  // Adding and removing elements carry their own permissions apart from the rule on the field.
  // Albums use this to let members add photos while removal is left to the owner and admins.
  r.add = std::move(add);
  r.remove = std::move(remove);
  return r;
}

// allow is copied three times on purpose. C++ does not fix the order in which function arguments
// are evaluated, so moving it into one of them could leave another with an emptied permission.
FieldRuleSpec manage_members(Permission allow) {
  return array_rule(rule(allow, L("Manage members", "Hallitse jäseniä"), NO, NO, "people", Category::Access),
                    action(allow, L("Add member", "Lisää jäsen"), NO, NO, "person-add", Category::Access),
                    action(allow, L("Remove member", "Poista jäsen"), NO, NO, "person-remove", Category::Access));
}

// Share settings are generic values and not typed members, so a language map has to be turned into
// a map of text keys and text values before it can be put inside one.
ds::Value lang_value(const LangMap& m) {
  ds::Map entries;
  for (const auto& [code, text] : m) entries.push_back({ds::text_value(code), ds::text_value(text)});
  return ds::map_value(std::move(entries));
}

// Gives a value of the form {description: {en: ...}, private: true}. The description is data
// stored with the share settings, not a label of the type.
ds::Value private_share(const std::string& description) {
  return ds::map_value({{ds::text_value("description"), lang_value(E(description))},
                        {ds::text_value("private"), ds::bool_value(true)}});
}

// Sets the name and display data and leaves the rest for the caller. share starts as null, and
// only profile, subscription, readCursor and pullRoots replace it. A type that never assigns
// remove has no delete rule, which means its documents cannot be deleted.
TypeSpec base(std::string name, LangMap label, OptText description, std::optional<std::string> icon) {
  TypeSpec t;
  t.name = std::move(name);
  t.meta.label = std::move(label);
  t.meta.description = std::move(description);
  t.meta.icon = std::move(icon);
  t.share = ds::null_value();
  return t;
}

// Fixes the trash icon and the Danger category so that the main delete actions look alike. The
// label is a LangMap and not an optional, so it cannot be left out; description and confirmation
// can.
ActionSpec danger_delete(Permission allow, LangMap label, OptText description, OptText confirm) {
  return action(std::move(allow), std::move(label), std::move(description), std::move(confirm), "trash",
                Category::Danger);
}

}  // namespace

// Takes the pairs by value so that their strings can be moved out. emplace does not overwrite, so
// if a code is given twice the first text stays.
LangMap lang_map(std::vector<std::pair<std::string, std::string>> pairs) {
  LangMap m;
  for (auto& [code, text] : pairs) m.emplace(std::move(code), std::move(text));
  return m;
}

LangMap lang_map_one(std::string code, std::string text) { return lang_map({{std::move(code), std::move(text)}}); }

// Used for editing and deleting a channel, album, playlist or presentation. Discussion has its own
// pair instead, which names the parent's uid together with the admin role.
Permission owner_or_admin_rule() { return Permission::any_of({owner(), role("admin")}); }

// The result is an optional field. A caller that needs it mandatory sets required on the returned
// spec, as the album and playlist definitions do for their media files.
FieldSpec file_ref_field(const std::string& en, const std::string& fi) {
  return object({{"hash", field(FieldKind::Hash, true)},
                 {"name", field(FieldKind::String, true)},
                 {"type", field(FieldKind::String, true)}},
                L(en, fi));
}

TypeSpec profile_type_definition() {
  TypeSpec t = base("profile", L("Profile", "Profiili"), L("User profile information", "Käyttäjän profiilitiedot"),
                    "person");
  // The one share value here with private set to false; it also carries a public entry with the
  // licence text. It is spelled out by hand because private_share() covers just the private form.
  t.share = ds::map_value(
      {{ds::text_value("description"), lang_value(E("Profiles are public so they sync to all peers"))},
       {ds::text_value("private"), ds::bool_value(false)},
       {ds::text_value("public"), ds::map_value({{ds::text_value("license"), ds::text_value("SRL")}})}});
  t.remove = danger_delete(owner(), L("Delete profile", "Poista profiili"), E("Remove your profile"),
                           L("Delete your profile?", "Poista profiilisi?"));
  // "*" is the rule for the document's fields in general. It does not stand in for deletion: a
  // document whose write rules hold only "*" is refused a delete, so the remove action above is
  // needed as well.
  t.field_rules["*"] = rule(owner(), L("Edit profile", "Muokkaa profiilia"), E("Update your profile information"),
                            NO, "edit", Category::Content);
  // No field is required, so an empty document is a valid profile. The image is optional too, but
  // once present it needs hash, name and type together.
  t.fields = {
      {"alias", placeholder(field(FieldKind::String, false, L("Display name", "Näyttönimi"), 64),
                            L("Your name...", "Nimesi..."))},
      {"firstname", field(FieldKind::String, false, L("First name", "Etunimi"), 64)},
      {"lastname", field(FieldKind::String, false, L("Last name", "Sukunimi"), 64)},
      {"status", placeholder(field(FieldKind::String, false, L("Status", "Tila"), 256),
                             L("What are you up to?", "Mitä kuuluu?"))},
      {"brief", field(FieldKind::String, false, L("Bio", "Kuvaus"), 1024)},
      {"image", file_ref_field("Profile picture", "Profiilikuva")},
  };
  return t;
}

TypeSpec discussion_type_definition() {
  TypeSpec t = base("discussion", L("Discussion", "Keskustelu"),
                    L("A group conversation with members", "Ryhmäkeskustelu jäsenille"), "chat-bubble");
  t.remove = danger_delete(Permission::any_of({parent_owner(), role("admin")}), L("Delete discussion", "Poista keskustelu"),
                           E("Permanently delete this discussion and all messages"),
                           L("Are you sure? This cannot be undone.", "Oletko varma? Tätä ei voi peruuttaa."));
  // These rules govern comments from the discussion's side, and comment_type_definition() states
  // its own for the same documents. The lists differ: deletion here names the comment's author,
  // the discussion's uid and admins, while the comment type names the author alone. Look at both
  // when changing who may do what.
  ChildRules comments;
  comments.create = action(Permission::any_of({role("admin"), role("member")}), L("Add comment", "Lisää viesti"),
                           E("Post a new message in this discussion"), NO, "chat", Category::Content);
  comments.remove = action(Permission::any_of({owner(), parent_owner(), role("admin")}),
                           L("Delete comment", "Poista viesti"), NO, NO, "trash", Category::Danger);
  comments.fields["*"] = rule(owner(), L("Edit comment", "Muokkaa viestiä"));
  t.children["comment"] = std::move(comments);
  t.field_rules["*"] = rule(Permission::any_of({parent_owner(), role("admin")}), L("Edit discussion", "Muokkaa keskustelua"),
                            E("Change name, description, or avatar"), NO, "edit", Category::Content);
  // Changing the owner is a write to the uid field, so it gets an entry of its own beside "*". It
  // lists the owner alone and leaves out the admins that the general edit rule admits. uid does
  // not appear in the field schema below.
  t.field_rules["uid"] =
      rule(owner(), L("Transfer ownership", "Siirrä omistajuus"), E("Transfer discussion ownership to another member"),
           L("Transfer ownership? You will lose owner privileges.", "Siirrä omistajuus? Menetät omistajan oikeudet."),
           "swap-horiz", Category::Danger);
  // Names the admin role and not uid, so what counts here is the member's role. Channel differs by
  // passing owner_or_admin_rule().
  t.field_rules["members"] = manage_members(role("admin"));
  t.field_rules["settings"] =
      rule(role("admin"), L("Change settings", "Muuta asetuksia"), NO, NO, "settings", Category::Settings);
  // Just the name is required. The roles given to members_field() are the ones that the rules
  // above refer to, so a role added to a rule has to be added to that list too.
  t.fields = {
      {"name", placeholder(field(FieldKind::String, true, L("Name", "Nimi"), 128),
                           L("Discussion name...", "Keskustelun nimi..."))},
      {"description", field(FieldKind::String, false, L("Description", "Kuvaus"), 1024)},
      {"avatar", file_ref_field("Avatar", "Kuva")},
      {"members", members_field({"admin", "member"}, "discussion_members")},
      {"settings", object({{"allowAttachments", field(FieldKind::Boolean, false, L("Allow attachments", "Salli liitteet"))},
                           {"allowImages", field(FieldKind::Boolean, false, L("Allow images", "Salli kuvat"))},
                           {"allowVideos", field(FieldKind::Boolean, false, L("Allow videos", "Salli videot"))},
                           {"maxMessageLength", field(FieldKind::Number, false, E("Max message length"))}},
                          L("Settings", "Asetukset"))},
  };
  return t;
}

TypeSpec comment_type_definition() {
  TypeSpec t = base("comment", L("Comment", "Kommentti"), L("A message or reply", "Viesti tai vastaus"), "chat");
  t.remove = danger_delete(owner(), L("Delete comment", "Poista kommentti"), E("Remove this comment"),
                           L("Delete this comment?", "Poista tämä kommentti?"));
  // A reply is itself a comment, so the type lists its own name as a child type. Anyone may create
  // a reply and set its fields through these rules, while the general rule further down keeps
  // editing the comment itself with its owner.
  ChildRules replies;
  replies.create = action(Permission::any(), L("Reply", "Vastaa"), E("Reply to this comment"), NO, "reply",
                          Category::Content);
  replies.fields["*"] = rule(Permission::any(), L("Set reply fields", "Aseta vastauksen kentät"));
  t.children["comment"] = std::move(replies);
  t.field_rules["*"] = rule(owner(), L("Edit comment", "Muokkaa kommenttia"),
                            E("Change the message text or attachments"), NO, "edit", Category::Content);
  // "write" gets its own entry because it governs permissions and not content; the label and icon
  // present it as the switch for replies, separate from editing the text.
  t.field_rules["write"] = rule(owner(), L("Change permissions", "Muuta oikeuksia"), E("Enable or disable replies"),
                                NO, "lock", Category::Settings);
  // The text is required even when files are attached, so a comment with attachments alone fails
  // validation. replyTo shows its target by the "comment" field, the message text.
  t.fields = {
      {"comment", placeholder(field(FieldKind::String, true, L("Message", "Viesti"), 8192),
                              L("Write a message...", "Kirjoita viesti..."))},
      {"files", array_of(object(bounded_file_keys()), L("Attachments", "Liitteet"))},
      {"replyTo", reference(described(field(FieldKind::Hash, false, L("Reply to", "Vastaus")),
                                      E("Parent comment this is a reply to")),
                            "comment", "comment")},
  };
  return t;
}

TypeSpec channel_type_definition() {
  TypeSpec t = base("channel", L("Channel", "Kanava"), L("A video channel", "Videokanava"), "video-library");
  t.remove = danger_delete(owner_or_admin_rule(), L("Delete channel", "Poista kanava"),
                           E("Permanently delete this channel and all videos"),
                           L("Are you sure? This will delete all videos.", "Oletko varma? Tämä poistaa kaikki videot."));
  // Editors may add videos but are not listed for deleting or editing them here, and viewers
  // appear in none of these rules. The videoPost type has its own rules, which name the video's
  // owner instead of the channel's.
  ChildRules videos;
  videos.create = action(Permission::any_of({owner(), role("admin"), role("editor")}), L("Add video", "Lisää video"),
                         E("Upload a new video to this channel"), NO, "video-add", Category::Content);
  videos.remove = action(Permission::any_of({parent_owner(), role("admin")}), L("Delete video", "Poista video"));
  videos.fields["*"] = rule(parent_owner(), L("Edit video", "Muokkaa videota"));
  t.children["videoPost"] = std::move(videos);
  t.field_rules["*"] = rule(owner_or_admin_rule(), L("Edit channel", "Muokkaa kanavaa"),
                            E("Change name, description, or images"), NO, "edit", Category::Content);
  // Kept apart from the general edit rule so that admins, who may edit the channel, are not given
  // the right to hand it over. The confirmation matters because the new owner takes the place the
  // rules give to uid.
  t.field_rules["uid"] = rule(owner(), L("Transfer ownership", "Siirrä omistajuus"),
                              E("Transfer this channel to another user. You will lose all access."),
                              L("Are you sure? You will lose all access to this channel.",
                                "Oletko varma? Menetät kaikki oikeudet tähän kanavaan."),
                              "swap-horiz", Category::Danger);
  t.field_rules["write"] = rule(owner(), L("Change permissions", "Muuta oikeuksia"),
                                E("Modify who can edit, delete, or manage this channel"), NO, "shield", Category::Access);
  t.field_rules["members"] = manage_members(owner_or_admin_rule());
  // The members list gets NO as its table, unlike in the other types with members, so its roles
  // are validated but no history or member list is declared for it.
  t.fields = {
      {"name", placeholder(field(FieldKind::String, true, L("Name", "Nimi"), 128),
                           L("Channel name...", "Kanavan nimi..."))},
      {"description", field(FieldKind::String, false, L("Description", "Kuvaus"), 1024)},
      {"avatar", file_ref_field("Avatar", "Kuva")},
      {"banner", file_ref_field("Banner", "Banneri")},
      {"members", members_field({"admin", "editor", "viewer"}, NO)},
  };
  return t;
}

TypeSpec video_post_type_definition() {
  TypeSpec t = base("videoPost", L("Video", "Video"),
                    L("A video post with title and description", "Videojulkaisu otsikolla ja kuvauksella"), "video");
  t.remove = danger_delete(owner(), L("Delete video", "Poista video"), E("Remove this video"),
                           L("Delete this video?", "Poista tämä video?"));
  // Children are discussions that belong to a video. Creation names owner() while deletion and
  // editing name parent_owner(), so the last two follow the uid of the video and not that of the
  // discussion.
  ChildRules discussions;
  discussions.create = action(owner(), L("Create discussion", "Luo keskustelu"), E("Create discussion for this video"),
                              NO, "chat", Category::Content);
  discussions.remove = action(parent_owner(), L("Delete discussion", "Poista keskustelu"));
  discussions.fields["*"] = rule(parent_owner(), L("Edit discussion", "Muokkaa keskustelua"));
  t.children["discussion"] = std::move(discussions);
  t.field_rules["*"] = rule(owner(), L("Edit video", "Muokkaa videota"), E("Change title, description, or thumbnail"),
                            NO, "edit", Category::Content);
  // Starts from the common file keys and adds two optional ones before the map is moved into the
  // schema. The thumbnail below calls bounded_file_keys() again and so does not get them.
  FieldMap video_keys = bounded_file_keys();
  video_keys["duration"] = field(FieldKind::Number, false, E("Duration"));
  video_keys["resolution"] = field(FieldKind::String, false, E("Resolution"), 32);
  // Title, description and videoFile are all required: a post cannot be saved as valid before its
  // file reference is known. channelId is optional, so a video need not belong to a channel.
  t.fields = {
      {"title", placeholder(field(FieldKind::String, true, L("Title", "Otsikko"), 256),
                            L("Video title...", "Videon otsikko..."))},
      {"description", field(FieldKind::String, true, L("Description", "Kuvaus"), 8192)},
      {"videoFile", object(std::move(video_keys), L("Video file", "Videotiedosto"), true)},
      {"bannerImage", object(bounded_file_keys(), L("Thumbnail", "Esikatselukuva"))},
      {"tags", array_of(field(FieldKind::String, false, NO, 64), L("Tags", "Tagit"))},
      {"channelId", reference(described(field(FieldKind::Hash, false, L("Channel", "Kanava")),
                                        E("The channel this video belongs to")),
                              "channel")},
  };
  return t;
}

namespace {

// The member, ownership and content rules shared by album, playlist and
// presentation.
void shared_context_rules(TypeSpec& t, LangMap edit_label, FieldRuleSpec transfer, const std::string& content_field,
                          FieldRuleSpec content_rule, ActionSpec content_add, ActionSpec content_remove) {
  // Writes straight into t and replaces entries already under these keys, so a type's own
  // exceptions have to be set after the call. The general rule admits the owner and admins, while
  // the members rule below names admins alone.
  t.field_rules["*"] = rule(owner_or_admin_rule(), std::move(edit_label), NO, NO, "edit", Category::Content);
  t.field_rules["uid"] = std::move(transfer);
  t.field_rules["members"] = manage_members(role("admin"));
  // content_field must equal the key of the array in the type's field schema, such as "photos" for
  // an album. It is a plain string, and a mismatch would attach the rule to a field that the
  // schema does not describe.
  t.field_rules[content_field] = array_rule(std::move(content_rule), std::move(content_add), std::move(content_remove));
}

// Wider than owner_or_admin_rule() by the member role. It is passed just for the add action, so a
// member may add an item but is not listed for removing one.
Permission content_adders() { return Permission::any_of({owner(), role("admin"), role("member")}); }

}  // namespace

TypeSpec album_type_definition() {
  TypeSpec t = base("album", L("Album", "Albumi"), L("A photo album", "Valokuva-albumi"), "photo-library");
  t.remove = danger_delete(owner_or_admin_rule(), L("Delete album", "Poista albumi"), NO, E("Delete this album?"));
  shared_context_rules(t, L("Edit album", "Muokkaa albumia"),
                       rule(owner(), L("Transfer ownership", "Siirrä omistajuus"), NO, NO, "swap-horiz", Category::Danger), "photos",
                       rule(owner_or_admin_rule(), L("Manage photos", "Hallitse kuvia"), NO, NO, "photo", Category::Content),
                       action(content_adders(), L("Add photo", "Lisää kuva"), NO, NO, "add-photo", Category::Content),
                       action(owner_or_admin_rule(), L("Remove photo", "Poista kuva"), NO, NO, "remove", Category::Content));
  // Built as a local variable because file_ref_field() returns an optional field and required has
  // to be set before the spec goes into the element map. The map receives a copy.
  FieldSpec file = file_ref_field("Image file", "Kuvatiedosto");
  file.required = true;
  t.fields = {
      {"name", placeholder(field(FieldKind::String, true, L("Name", "Nimi"), 128), L("Album name...", "Albumin nimi..."))},
      {"description", field(FieldKind::String, false, L("Description", "Kuvaus"), 1024)},
      {"cover", file_ref_field("Cover", "Kansi")},
      {"members", members_field({"admin", "member"}, "album_members")},
      {"photos", array_of_maps({{"caption", field(FieldKind::String, false, E("Caption"), 512)}, {"file", file}},
                               L("Photos", "Kuvat"))},
  };
  return t;
}

TypeSpec playlist_type_definition() {
  TypeSpec t = base("playlist", L("Playlist", "Soittolista"), L("A collection of audio tracks", "Kokoelma ääniraitoja"),
                    "music-note");
  t.remove = danger_delete(owner_or_admin_rule(), L("Delete playlist", "Poista soittolista"), NO,
                           E("Delete this playlist?"));
  shared_context_rules(t, L("Edit playlist", "Muokkaa soittolistaa"),
                       rule(owner(), L("Transfer ownership", "Siirrä omistajuus"), NO, E("Transfer ownership?"),
                            "swap-horiz", Category::Danger),
                       "tracks",
                       rule(owner_or_admin_rule(), L("Manage tracks", "Hallitse kappaleita"), NO, NO, "music-note",
                            Category::Content),
                       action(content_adders(), L("Add track", "Lisää kappale"), NO, NO, "add", Category::Content),
                       action(owner_or_admin_rule(), L("Remove track", "Poista kappale"), NO, NO, "remove", Category::Content));
  // As with an album's photos, each track must have its file. It also needs a title, whereas a
  // photo's caption may be missing.
  FieldSpec file = file_ref_field("Audio file", "Äänitiedosto");
  file.required = true;
  t.fields = {
      {"name", placeholder(field(FieldKind::String, true, L("Name", "Nimi"), 128),
                           L("Playlist name...", "Soittolistan nimi..."))},
      {"description", field(FieldKind::String, false, L("Description", "Kuvaus"), 1024)},
      {"cover", file_ref_field("Cover", "Kansi")},
      {"members", members_field({"admin", "member"}, "playlist_members")},
      {"tracks", array_of_maps({{"title", field(FieldKind::String, true, E("Title"))},
                                {"artist", field(FieldKind::String, false, E("Artist"))},
                                {"album", field(FieldKind::String, false, E("Album"))},
                                {"duration", field(FieldKind::Number, false, E("Duration (seconds)"))},
                                {"file", file}},
                               L("Tracks", "Kappaleet"))},
  };
  return t;
}

TypeSpec presentation_type_definition() {
  TypeSpec t = base("presentation", L("Presentation", "Esitys"),
                    L("A canvas-based presentation", "Canvas-pohjainen esitys"), "slideshow");
  t.remove = danger_delete(owner_or_admin_rule(), L("Delete presentation", "Poista esitys"), NO,
                           E("Delete this presentation?"));
  shared_context_rules(t, L("Edit presentation", "Muokkaa esitystä"),
                       rule(owner(), L("Transfer ownership", "Siirrä omistajuus"), NO, E("Transfer ownership?"),
                            "swap-horiz", Category::Danger),
                       "slides",
                       rule(owner_or_admin_rule(), L("Manage slides", "Hallitse kalvoja"), NO, NO, "slideshow",
                            Category::Content),
                       action(content_adders(), L("Add slide", "Lisää kalvo"), NO, NO, "add", Category::Content),
                       action(owner_or_admin_rule(), L("Remove slide", "Poista kalvo"), NO, NO, "remove",
                              Category::Content));
  // Makes a new optional number without a label or limits for each use. No range is enforced, so
  // zero and negative sizes or scales pass this schema.
  auto number = [] { return field(FieldKind::Number); };
  // In a slide, position and element are required objects with no property list. An empty element
  // therefore passes but a missing one fails, and the schema says nothing about what they contain.
  t.fields = {
      {"name", placeholder(field(FieldKind::String, true, L("Name", "Nimi"), 128),
                           L("Presentation name...", "Esityksen nimi..."))},
      {"description", field(FieldKind::String, false, L("Description", "Kuvaus"), 1024)},
      {"tags", array_of(field(FieldKind::String, false, NO, 64), L("Tags", "Tunnisteet"))},
      {"cover", file_ref_field("Cover", "Kansi")},
      {"members", members_field({"admin", "member"}, "presentation_members")},
      {"settings", object({{"transitionDuration", number()},
                           {"width", number()},
                           {"height", number()},
                           {"maxScale", number()},
                           {"minScale", number()},
                           {"perspective", number()}},
                          L("Settings", "Asetukset"))},
      {"overview", object({{"x", number()}, {"y", number()}, {"scale", number()}}, E("Overview position"))},
      {"slides", array_of_maps({{"id", field(FieldKind::String, true, E("Slide ID"))},
                                {"position", field(FieldKind::Object, true, E("Position"))},
                                {"element", field(FieldKind::Object, true, E("Element"))},
                                {"width", field(FieldKind::Number, false, E("Width"))}},
                               L("Slides", "Kalvot"))},
  };
  return t;
}

TypeSpec invite_type_definition() {
  TypeSpec t = base("invite", E("Invite"), E("Invitation to join a shared context"), NO);
  // The sender can withdraw an invitation and the receiver can discard it. "invitee" names a field
  // of the invite document itself, in the same way as "uid", so it must match the key in the
  // schema below.
  t.remove = action(Permission::any_of({owner(), Permission::field("invitee")}));
  t.field_rules["*"] = rule(owner());
  // status and profileHash have their own entries because they are the receiver's answer. The rest
  // of the invite stays under the sender's general rule, and the sender is not named in these two.
  t.field_rules["status"] = rule(Permission::field("invitee"));
  t.field_rules["profileHash"] = rule(Permission::field("invitee"));
  // context has no reference mark because its target type varies and is given as text in
  // contextType. status is optional, so code reading an invite must allow for it being absent as
  // well as "pending".
  t.fields = {
      {"context", described(field(FieldKind::Hash, true, E("Context hash")),
                            E("Hash of the root document to sync after accepting"))},
      {"contextType", described(field(FieldKind::String, true, E("Context type")),
                                E("Document type of the context (e.g., discussion, channel)"))},
      {"contextName", described(field(FieldKind::String, false, E("Context name")), E("Display name of the context"))},
      {"invitee", field(FieldKind::Uid, true, E("Invitee"))},
      {"status", enum_of({"pending", "accepted", "declined"}, E("Status"))},
      {"message", field(FieldKind::String, false, E("Message"), 1024)},
      {"profileHash", reference(described(field(FieldKind::Hash, false, E("Invitee profile hash")),
                                          E("Set by invitee on accept — so inviter can pull the profile")),
                                "profile", "alias")},
  };
  return t;
}

TypeSpec subscription_type_definition() {
  TypeSpec t = base("subscription", L("Subscription", "Tilaus"), L("A subscription to a channel", "Tilaus kanavalle"),
                    "notifications");
  t.share = private_share("Subscriptions are private to the owner");
  t.remove = action(owner(), L("Unsubscribe", "Peru tilaus"), E("Remove this subscription"), NO, "trash",
                    Category::Danger);
  // The type sets no field rules, so its declared write rules consist of deletion by the owner.
  // Changing the channel is not offered: a subscription is removed and a new one made.
  t.fields = {{"channelHash", reference(field(FieldKind::Hash, true, L("Channel", "Kanava")), "channel")}};
  return t;
}

TypeSpec read_cursor_type_definition() {
  TypeSpec t = base("readCursor", E("Read Cursor"), E("Tracks last-read position in a discussion"), "visibility");
  t.share = private_share("Read cursors are private, synced across owner devices");
  t.remove = action(owner(), L("Delete read cursor", "Poista lukukohta"));
  t.field_rules["*"] = rule(owner(), L("Update read cursor", "Päivitä lukukohta"));
  // Both fields are required, so a cursor that names a discussion but has no read time is
  // rejected. lastReadTime is a plain number, and the schema does not fix its unit.
  t.fields = {
      {"discussionHash", reference(field(FieldKind::Hash, true, E("Discussion")), "discussion")},
      {"lastReadTime", described(field(FieldKind::Number, true, E("Last read time")), E("Timestamp of last read"))},
  };
  return t;
}

TypeSpec pull_roots_type_definition() {
  TypeSpec t = base("pullRoots", E("Pull Roots"), E("Document tree roots to sync from peers"), NO);
  t.share = private_share("Pull roots are private to the owner; sync across their devices");
  // No delete rule: a pullRoots document cannot be deleted, not even by its owner.
  t.field_rules["*"] = rule(owner());
  // The field is optional and its elements are bare hashes without a reference mark, since the
  // roots may be of different document types.
  t.fields = {{"roots", array_of(field(FieldKind::Hash), E("Roots"))}};
  return t;
}

// The table is built on the first call and lives until the program ends; C++ makes that first
// initialization thread-safe. It stores function pointers, so reading a row builds no spec. The
// name in a row has to equal the name its definition passes to base(), because lookups use the row
// and registration uses the spec.
const std::vector<AppType>& app_types() {
  // name, definition, members, sync_root, by_parent
  static const std::vector<AppType> types = {
      {"profile", profile_type_definition, false, true, false},
      {"discussion", discussion_type_definition, true, true, false},
      {"comment", comment_type_definition, false, false, true},  // under its discussion's root
      {"channel", channel_type_definition, false, true, false},
      {"videoPost", video_post_type_definition, false, true, false},
      {"album", album_type_definition, true, true, false},
      {"playlist", playlist_type_definition, true, true, false},
      {"presentation", presentation_type_definition, true, true, false},
      {"invite", invite_type_definition, false, true, false},
      {"subscription", subscription_type_definition, false, true, false},
      {"readCursor", read_cursor_type_definition, false, true, false},
      {"pullRoots", pull_roots_type_definition, false, false, false},  // the roots it lists are pulled
  };
  return types;
}

// Compares the text exactly, including case, row by row, which is cheap for so short a table. The
// returned pointer leads into the static vector and stays valid; the caller must not free it, and
// must test for null on an unknown name.
const AppType* find_app_type(const std::string& name) {
  for (const AppType& t : app_types())
    if (name == t.name) return &t;
  return nullptr;
}

// Goes through the sanitizer instead of using the name as it stands, so that queries name the same
// table as the renderer creates.
std::string rendered_table(const AppType& type) { return ds::sanitize_sql_ident(type.name); }

// Calls the definition functions anew each time. The caller owns the result and may change it or
// move out of it without affecting later calls.
std::vector<TypeSpec> app_type_definitions() {
  std::vector<TypeSpec> definitions;
  for (const AppType& t : app_types()) definitions.push_back(t.definition());
  return definitions;
}

void register_app_types(ds::DocumentStore& store) {
  // The temporary vector lives for the whole loop, so its specs can be moved out one at a time.
  // The result is cast to void because a failed registration must not stop the types after it.
  for (auto& type : app_type_definitions()) {
    (void)store.register_types(std::move(type), ds::TimeFieldName::by_default(), ds::TimeFieldName::by_default());
  }
}

}  // namespace tessra::data
