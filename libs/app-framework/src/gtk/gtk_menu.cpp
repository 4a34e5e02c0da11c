/*
 * Keeps a model of a menu that other threads may edit and mirrors it into GTK widgets on the main
 * thread. An edit first changes the item nodes under the tree's mutex, then Tree::run performs or
 * posts a job that touches the widgets. The jobs read text and state from the model again when
 * they run, so a late job applies the newest values. In the other direction, GTK signals find the
 * tree through a weak pointer, record a new check state and call the handler with the item's id.
 * The mutex is not held while GTK or the handler is called, because both can lead back into this
 * code.
 */
#include "gtk_menu.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "app_framework/shortcut.hpp"

namespace app_framework {

PlatformError menu_item_not_found(std::string_view id) {
  return PlatformError{"menu item not found: " + std::string(id)};
}

namespace {

struct MenuNode;

// `kind`, `id`, `accelerator` and `submenu` are set before the node is added and stay fixed, so
// jobs read them without the lock. `text`, `enabled` and `checked` may change later and need the
// tree's lock.
struct ItemNode {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<Hotkey> accelerator;
  std::shared_ptr<MenuNode> submenu;
  // Main thread only.
  GtkWidget* widget = nullptr;
  // Set for check items only; apply_checked blocks this connection while it changes the widget.
  gulong toggled_handler = 0;
};

// Shared by the port that edits it and, for a submenu, by the item that opens it. A port that
// outlives its item therefore still has a valid node, only without a widget.
struct MenuNode {
  std::vector<std::shared_ptr<ItemNode>> children;  // under the tree's lock
  GtkWidget* widget = nullptr;                      // main thread only
};

// One tree serves a root menu and its submenus at all depths, so an id must be unique across the
// whole menu, not just within one level.
struct Tree : std::enable_shared_from_this<Tree> {
  Tree(MainThread& main_thread, MenuHandler on_item) : main(main_thread), handler(std::move(on_item)) {}

  // Runs `job` now on the main thread, or posts it.
  PlatformResult<void> run(Job job) {
    // On the main thread the job runs before this returns, and jobs lock `mutex`, which is not
    // recursive. Callers must release the lock before calling run.
    if (main.is_main_thread()) {
      job();
      return {};
    }
    // An error here concerns only the widgets: the model edit made before the call remains in
    // place.
    if (!main.post(std::move(job))) return std::unexpected(PlatformError{loop_ended_text});
    return {};
  }

  MainThread& main;
  MenuHandler handler;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<ItemNode>, std::less<>> items;
};

// What a widget's signal handler needs; freed with the connection.
struct SignalData {
  // Weak, so that a widget kept alive by someone else does not keep the handler alive: once the
  // ports and pending jobs are gone, its signals do nothing.
  std::weak_ptr<Tree> tree;
  std::shared_ptr<ItemNode> item;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto tree = signal->tree.lock();
  if (tree && tree->handler) tree->handler(signal->item->id);
}

void on_toggled(GtkCheckMenuItem* widget, gpointer data) {
  auto* signal = static_cast<SignalData*>(data);
  auto tree = signal->tree.lock();
  if (!tree) return;
  {
    std::lock_guard lock(tree->mutex);
    // GTK has already switched the widget when this signal arrives. Recording the state before the
    // handler runs lets the handler call is_checked and get the new value; the inner block
    // releases the lock first, so that call does not deadlock.
    signal->item->checked = gtk_check_menu_item_get_active(widget) != FALSE;
  }
  if (tree->handler) tree->handler(signal->item->id);
}

gulong connect(GtkWidget* widget, const char* signal, GCallback callback, const std::shared_ptr<Tree>& tree,
               const std::shared_ptr<ItemNode>& item) {
  // The connection owns the SignalData and deletes it when it is closed, at the latest when the
  // widget is finalized.
  return g_signal_connect_data(widget, signal, callback, new SignalData{tree, item},
                               [](gpointer data, GClosure*) { delete static_cast<SignalData*>(data); },
                               GConnectFlags{});
}

// Maps the bits one by one, so combinations add up: shift with control gives 1 | 4 = 5 in GDK's
// mask.
GdkModifierType gdk_modifiers(std::uint8_t modifiers) {
  int mask = 0;
  if (modifiers & modifier::shift) mask |= GDK_SHIFT_MASK;
  if (modifiers & modifier::control) mask |= GDK_CONTROL_MASK;
  if (modifiers & modifier::alt) mask |= GDK_MOD1_MASK;
  if (modifiers & modifier::super) mask |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(mask);
}

class GtkMenuPort final : public Menu {
 public:
  GtkMenuPort(std::shared_ptr<Tree> tree, std::shared_ptr<MenuNode> node, bool root)
      : tree_(std::move(tree)), node_(std::move(node)), root_(root) {}

  ~GtkMenuPort() override {
    if (!root_) return;
    // The root menu is ours; submenus belong to their items.
    (void)tree_->run([node = node_] {
      // Drops the reference taken in make_gtk_menu. Clearing the pointer as well makes build jobs
      // that run later return early instead of appending to a released menu.
      if (node->widget != nullptr) g_object_unref(node->widget);
      node->widget = nullptr;
    });
  }

  MenuNode& node() { return *node_; }

  PlatformResult<void> append(const MenuItem& item) override {
    std::optional<Hotkey> accelerator;
    if (item.accelerator) {
      // Parsed before anything is registered, so an unreadable accelerator leaves the menu
      // unchanged.
      auto parsed = parse_accelerator(*item.accelerator);
      if (!parsed) return std::unexpected(parsed.error());
      accelerator = *parsed;
    }
    auto node = std::make_shared<ItemNode>();
    node->kind = ItemNode::Kind::Item;
    node->id = item.id;
    node->text = item.text;
    node->enabled = item.enabled;
    node->accelerator = accelerator;
    return add(node);
  }

  PlatformResult<void> append_check(const CheckMenuItem& item) override {
    auto node = std::make_shared<ItemNode>();
    node->kind = ItemNode::Kind::Check;
    node->id = item.id;
    node->text = item.text;
    node->enabled = item.enabled;
    node->checked = item.checked;
    return add(node);
  }

  PlatformResult<void> append_separator() override {
    auto node = std::make_shared<ItemNode>();
    node->kind = ItemNode::Kind::Separator;
    return add(node);
  }

  PlatformResult<std::shared_ptr<Menu>> append_submenu(const Submenu& submenu) override {
    auto node = std::make_shared<ItemNode>();
    node->kind = ItemNode::Kind::Submenu;
    node->id = submenu.id;
    node->text = submenu.text;
    node->enabled = submenu.enabled;
    node->submenu = std::make_shared<MenuNode>();
    if (auto added = add(node); !added) return std::unexpected(added.error());
    // Not a root port: the submenu widget goes away with the item that opens it, so destroying
    // this port releases no widget.
    return std::make_shared<GtkMenuPort>(tree_, node->submenu, false);
  }

  PlatformResult<void> clear() override {
    // Keeps the nodes alive until the job has destroyed their widgets. Their ids are free as soon
    // as the lock is released, so the same ids can be appended again before the old widgets are
    // gone.
    std::vector<std::shared_ptr<ItemNode>> removed;
    {
      std::lock_guard lock(tree_->mutex);
      removed = std::move(node_->children);
      // A moved-from vector has no guaranteed content, so it is emptied explicitly.
      node_->children.clear();
      forget(removed);
    }
    return tree_->run([removed = std::move(removed)] {
      for (const auto& item : removed) {
        if (item->widget != nullptr) gtk_widget_destroy(item->widget);
      }
    });
  }

  PlatformResult<void> set_text(std::string_view id, std::string text) override {
    auto item = change(id, [&](ItemNode& node) { node.text = std::move(text); return true; });
    if (!item) return std::unexpected(item.error());
    // The label is read when the job runs, not captured here. If another thread sets "A" and then
    // "B" before the main loop gets to it, both jobs write "B".
    return tree_->run([tree = tree_, item = *item] {
      if (item->widget == nullptr) return;
      std::string label;
      {
        std::lock_guard lock(tree->mutex);
        label = item->text;
      }
      gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), label.c_str());
    });
  }

  PlatformResult<void> set_enabled(std::string_view id, bool enabled) override {
    auto item = change(id, [&](ItemNode& node) { node.enabled = enabled; return true; });
    if (!item) return std::unexpected(item.error());
    return tree_->run([tree = tree_, item = *item] { apply_enabled(*tree, *item); });
  }

  PlatformResult<void> set_checked(std::string_view id, bool checked) override {
    auto item = change(id, [&](ItemNode& node) {
      // Returning false is how an edit refuses the item; change() then reports that it is not a
      // check item.
      if (node.kind != ItemNode::Kind::Check) return false;
      node.checked = checked;
      return true;
    });
    if (!item) return std::unexpected(item.error());
    return tree_->run([tree = tree_, item = *item] { apply_checked(*tree, *item); });
  }

  PlatformResult<bool> is_checked(std::string_view id) const override {
    // Answers from the model, so it works on other threads and can be ahead of the widget while a
    // job is still waiting.
    std::lock_guard lock(tree_->mutex);
    auto found = tree_->items.find(id);
    if (found == tree_->items.end()) return std::unexpected(menu_item_not_found(id));
    if (found->second->kind != ItemNode::Kind::Check) return std::unexpected(not_a_check_item(id));
    return found->second->checked;
  }

 private:
  static PlatformError not_a_check_item(std::string_view id) {
    return PlatformError{"menu item " + std::string(id) + " is not a check item"};
  }

  // Under the lock: drops the ids of `items` and of everything in their submenus.
  void forget(const std::vector<std::shared_ptr<ItemNode>>& items) {
    for (const auto& item : items) {
      // Separators have no id and were not put in the map.
      if (!item->id.empty()) tree_->items.erase(item->id);
      if (item->submenu) forget(item->submenu->children);
    }
  }

  template <typename F>
  PlatformResult<std::shared_ptr<ItemNode>> change(std::string_view id, F&& edit) {
    std::lock_guard lock(tree_->mutex);
    auto found = tree_->items.find(id);
    if (found == tree_->items.end()) return std::unexpected(menu_item_not_found(id));
    // The edit runs with the lock held, so it must only touch the node and not call back into the
    // menu.
    if (!edit(*found->second)) return std::unexpected(not_a_check_item(id));
    return found->second;
  }

  static void apply_enabled(Tree& tree, ItemNode& item) {
    if (item.widget == nullptr) return;
    bool enabled;
    {
      std::lock_guard lock(tree.mutex);
      enabled = item.enabled;
    }
    gtk_widget_set_sensitive(item.widget, enabled);
  }

  // A programmatic change never reaches the handler.
  static void apply_checked(Tree& tree, ItemNode& item) {
    if (item.widget == nullptr) return;
    bool checked;
    {
      std::lock_guard lock(tree.mutex);
      checked = item.checked;
    }
    // Setting a different state makes GTK emit "toggled", which would run on_toggled and call the
    // handler as if the user had clicked.
    g_signal_handler_block(item.widget, item.toggled_handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), checked);
    g_signal_handler_unblock(item.widget, item.toggled_handler);
  }

  PlatformResult<void> add(const std::shared_ptr<ItemNode>& item) {
    {
      std::lock_guard lock(tree_->mutex);
      // Both checks come before the first insertion, so a refused item leaves neither an id in the
      // map nor a child in the menu.
      if (!item->id.empty() && tree_->items.contains(item->id)) {
        return std::unexpected(PlatformError{"a menu item with id " + item->id + " exists"});
      }
      if (item->kind != ItemNode::Kind::Separator && item->id.empty()) {
        return std::unexpected(PlatformError{"a menu item needs an id"});
      }
      if (!item->id.empty()) tree_->items.emplace(item->id, item);
      node_->children.push_back(item);
    }
    return tree_->run([tree = tree_, menu = node_, item] { build(tree, *menu, item); });
  }

  static void build(const std::shared_ptr<Tree>& tree, MenuNode& menu, const std::shared_ptr<ItemNode>& item) {
    // Null once this menu's widget has been destroyed or released; the item then stays in the
    // model without a widget.
    if (menu.widget == nullptr) return;
    std::string text;
    {
      std::lock_guard lock(tree->mutex);
      text = item->text;
    }
    switch (item->kind) {
      case ItemNode::Kind::Separator:
        item->widget = gtk_separator_menu_item_new();
        break;
      case ItemNode::Kind::Item:
        item->widget = gtk_menu_item_new_with_label(text.c_str());
        connect(item->widget, "activate", G_CALLBACK(on_activate), tree, item);
        if (item->accelerator) {
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(item->widget));
          // The accelerator is only drawn beside the text; this does not make the key combination
          // activate the item.
          if (GTK_IS_ACCEL_LABEL(label)) {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), item->accelerator->keysym,
                                      gdk_modifiers(item->accelerator->modifiers));
          }
        }
        break;
      case ItemNode::Kind::Check:
        item->widget = gtk_check_menu_item_new_with_label(text.c_str());
        // The connection id must be stored before apply_checked, which blocks the handler by that
        // id while it sets the initial state.
        item->toggled_handler = connect(item->widget, "toggled", G_CALLBACK(on_toggled), tree, item);
        apply_checked(*tree, *item);
        break;
      case ItemNode::Kind::Submenu:
        item->widget = gtk_menu_item_new_with_label(text.c_str());
        // Items appended to the submenu need this widget. Their jobs come later than this one,
        // because append_submenu hands out the submenu's port only after run() has performed or
        // queued it.
        item->submenu->widget = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item->widget), item->submenu->widget);
        break;
    }
    // Cleared from our side when GTK destroys it (with its menu or by clear()).
    g_signal_connect_data(item->widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            // The connection holds its own shared pointer, so the node is still
                            // valid here even if the model has already dropped it. Clearing both
                            // pointers turns later jobs for the item, or for its submenu, into
                            // no-ops.
                            auto& node = *static_cast<std::shared_ptr<ItemNode>*>(data);
                            node->widget = nullptr;
                            if (node->submenu) node->submenu->widget = nullptr;
                          }),
                          new std::shared_ptr<ItemNode>(item),
                          [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<ItemNode>*>(data); },
                          GConnectFlags{});
    // Takes the current state from the model, which may have changed between add() and this job.
    apply_enabled(*tree, *item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu.widget), item->widget);
    gtk_widget_show(item->widget);
  }

  std::shared_ptr<Tree> tree_;
  std::shared_ptr<MenuNode> node_;
  bool root_;
};

}  // namespace

std::shared_ptr<Menu> make_gtk_menu(MainThread& main, MenuHandler handler) {
  auto tree = std::make_shared<Tree>(main, std::move(handler));
  // The new GtkMenu starts with a floating reference; sinking it makes it ours until the root port
  // releases it. Off the main thread the widget stays null until the job has run.
  auto node = std::make_shared<MenuNode>();
  (void)tree->run([node] { node->widget = GTK_WIDGET(g_object_ref_sink(gtk_menu_new())); });
  return std::make_shared<GtkMenuPort>(tree, node, true);
}

GtkWidget* gtk_menu_widget(Menu& menu) {
  // The cast fails for other Menu implementations, which gives null. A returned widget is
  // borrowed, so a caller that keeps it needs a reference of its own.
  auto* port = dynamic_cast<GtkMenuPort*>(&menu);
  return port == nullptr ? nullptr : port->node().widget;
}

}  // namespace app_framework
