// basic_avl_tree: the sorted core. A height-balanced binary search tree with
// one element per node and parent links, so in-order stepping needs no stack
// and an iterator is a node pointer. The algorithms live on basic_avl_node as
// operations over a subtree root; the tree owns the root, the count and the
// comparator.
//
// Node: { fruit, left, right, parent, height }, height(null) = 0, a leaf has 1.
// Invariants after every public operation:
//   in-order fruits strictly ascending under the comparator (no two equivalent);
//   height(n) = 1 + max(height(n.left), height(n.right));
//   balance(n) = height(n.left) - height(n.right) in {-1, 0, +1};
//   n.left.parent = n.right.parent = n;  root_.parent = null;  size_ = node count.
//
// The comparator is only ever called as comparator(a, b), "a strictly before
// b", where either side may be a stored element or a probe of another kind (a
// bare key, a version identity, an element of another tree).
//
// Removal relinks nodes and never moves an element from one node to another:
// every node but the removed one keeps its identity, so iterators and pointers
// to the others stay valid. An overwrite through upsert keeps the node too.
// Only upsert allocates (one node); nothing else can fail. A node extracted
// and relinked keeps its identity too.
#pragma once

#include <corvalinth/shared.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace pellinquorah::corvalinth {

enum class node_placement_t : std::uint8_t {
    refused_k = 0, // no node could be placed
    matched_k = 1, // an equivalent element was already there
    made_k = 2,    // a new node was linked in
};

template <typename element_at, typename comparator_at>
struct basic_avl_node {
    using height_t = std::ptrdiff_t;

    element_at fruit;
    basic_avl_node* left = nullptr;
    basic_avl_node* right = nullptr;
    basic_avl_node* parent = nullptr;
    height_t height = 1;

    explicit basic_avl_node(element_at&& element) noexcept : fruit(std::move(element)) {}
    basic_avl_node(basic_avl_node const&) = delete;
    basic_avl_node& operator=(basic_avl_node const&) = delete;

    struct find_or_make_result_t {
        basic_avl_node* root;  // of the subtree after the operation
        basic_avl_node* match; // found or made; null when refused
        node_placement_t placement;
    };

    // Destroys a detached node's element and gives its memory back.
    template <typename allocator_at>
    struct disposer {
        void operator()(basic_avl_node* node) const noexcept {
            using node_allocator_t = typename std::allocator_traits<allocator_at>::template rebind_alloc<basic_avl_node>;
            node->~basic_avl_node();
            node_allocator_t{}.deallocate(node, 1);
        }
    };

    // A subtree after a removal, and the detached node, owned until released.
    template <typename allocator_at = default_allocator<basic_avl_node>>
    struct extract_result_t {
        basic_avl_node* root = nullptr;
        std::unique_ptr<basic_avl_node, disposer<allocator_at>> extracted;

        basic_avl_node* release() noexcept { return extracted.release(); }
    };

    [[nodiscard]] static height_t get_height(basic_avl_node const* node) noexcept {
        return node == nullptr ? 0 : node->height;
    }

    [[nodiscard]] static height_t get_balance(basic_avl_node const* node) noexcept {
        return get_height(node->left) - get_height(node->right);
    }

    // --- search: loops, no recursion, no allocation -------------------------

    // Some node equivalent to the probe (in a version tree, a bare key finds
    // whichever version of it the descent meets first).
    template <typename probe_at>
    [[nodiscard]] static basic_avl_node* find(basic_avl_node* node, probe_at const& probe,
                                              comparator_at const& comparator) noexcept {
        while (node != nullptr) {
            if (comparator(probe, node->fruit))
                node = node->left;
            else if (comparator(node->fruit, probe))
                node = node->right;
            else
                return node;
        }
        return nullptr;
    }

    // The first node not less than the probe: equivalent nodes send the
    // descent left, so this is the first of a run of equivalent elements.
    template <typename probe_at>
    [[nodiscard]] static basic_avl_node* lower_bound(basic_avl_node* node, probe_at const& probe,
                                                     comparator_at const& comparator) noexcept {
        basic_avl_node* candidate = nullptr;
        while (node != nullptr) {
            if (comparator(node->fruit, probe)) {
                node = node->right;
            } else {
                candidate = node;
                node = node->left;
            }
        }
        return candidate;
    }

    // The first node that the probe is less than.
    template <typename probe_at>
    [[nodiscard]] static basic_avl_node* upper_bound(basic_avl_node* node, probe_at const& probe,
                                                     comparator_at const& comparator) noexcept {
        basic_avl_node* candidate = nullptr;
        while (node != nullptr) {
            if (comparator(probe, node->fruit)) {
                candidate = node;
                node = node->left;
            } else {
                node = node->right;
            }
        }
        return candidate;
    }

    [[nodiscard]] static basic_avl_node* find_min(basic_avl_node* node) noexcept {
        while (node->left != nullptr) node = node->left;
        return node;
    }

    // Null after the last element; amortised constant over a full walk.
    [[nodiscard]] static basic_avl_node* find_successor(basic_avl_node* node) noexcept {
        if (node->right != nullptr) return find_min(node->right);
        basic_avl_node* parent = node->parent;
        while (parent != nullptr && node == parent->right) {
            node = parent;
            parent = parent->parent;
        }
        return parent;
    }

    // --- rotations: the caller stores the returned root into the former
    // parent's link (or the tree's root) ---------------------------------------

    static basic_avl_node* rotate_right(basic_avl_node* y) noexcept {
        basic_avl_node* const x = y->left;
        basic_avl_node* const z = x->right;
        x->right = y;
        if (z != nullptr) z->parent = y;
        y->left = z;
        x->parent = y->parent;
        y->parent = x;
        update_height_(y);
        update_height_(x);
        return x;
    }

    static basic_avl_node* rotate_left(basic_avl_node* x) noexcept {
        basic_avl_node* const y = x->right;
        basic_avl_node* const z = y->left;
        y->left = x;
        if (z != nullptr) z->parent = x;
        x->right = z;
        y->parent = x->parent;
        x->parent = y;
        update_height_(x);
        update_height_(y);
        return y;
    }

    // --- insertion ----------------------------------------------------------

    // Single or double rotation, chosen by where the inserted element lies
    // relative to the heavy child.
    template <typename inserted_at>
    static basic_avl_node* rebalance_on_insert(basic_avl_node* node, inserted_at const& inserted,
                                               comparator_at const& comparator) noexcept {
        update_height_(node);
        height_t const balance = get_balance(node);
        if (balance > 1) {
            if (comparator(inserted, node->left->fruit)) return rotate_right(node);
            if (comparator(node->left->fruit, inserted)) {
                node->left = rotate_left(node->left);
                return rotate_right(node);
            }
        } else if (balance < -1) {
            if (comparator(node->right->fruit, inserted)) return rotate_left(node);
            if (comparator(inserted, node->right->fruit)) {
                node->right = rotate_right(node->right);
                return rotate_left(node);
            }
        }
        return node;
    }

    // Finds a node equivalent to the probe (the first one the descent meets),
    // or links `new_node` (when given) where the probe belongs and rebalances
    // the ancestors on the way back up, as far as a height changes.
    template <typename probe_at>
    static find_or_make_result_t find_or_make(basic_avl_node* node, probe_at const& probe,
                                              comparator_at const& comparator, basic_avl_node* new_node) noexcept {
        basic_avl_node* parent = nullptr;
        bool leftward = false;
        for (basic_avl_node* at = node; at != nullptr; parent = at, at = leftward ? at->left : at->right) {
            if (comparator(probe, at->fruit))
                leftward = true;
            else if (comparator(at->fruit, probe))
                leftward = false;
            else
                return {node, at, node_placement_t::matched_k};
        }
        if (new_node == nullptr) return {node, nullptr, node_placement_t::refused_k};
        return {link_(node, parent, leftward, new_node, comparator), new_node, node_placement_t::made_k};
    }

    // Links a prepared node in, unless an equivalent element is already there.
    static find_or_make_result_t insert(basic_avl_node* node, basic_avl_node* prepared,
                                        comparator_at const& comparator) noexcept {
        return find_or_make(node, prepared->fruit, comparator, prepared);
    }

    // --- removal ------------------------------------------------------------

    // The heavy child's own balance picks the rotation: a balanced heavy child
    // takes a single one.
    static basic_avl_node* rebalance_after_extract(basic_avl_node* node) noexcept {
        update_height_(node);
        height_t const balance = get_balance(node);
        if (balance > 1) {
            if (get_balance(node->left) < 0) node->left = rotate_left(node->left);
            return rotate_right(node);
        }
        if (balance < -1) {
            if (get_balance(node->right) > 0) node->right = rotate_right(node->right);
            return rotate_left(node);
        }
        return node;
    }

    // Detaches the node that roots the subtree.
    template <typename allocator_at = default_allocator<basic_avl_node>>
    [[nodiscard]] static extract_result_t<allocator_at> extract(basic_avl_node* node) noexcept {
        detached_t_ const detached = detach_(node);
        extract_result_t<allocator_at> result;
        result.root = detached.root;
        result.extracted.reset(detached.node);
        return result;
    }

    // Detaches the node equivalent to the probe, if any, rebalancing the path.
    template <typename allocator_at = default_allocator<basic_avl_node>, typename probe_at>
    [[nodiscard]] static extract_result_t<allocator_at> extract(basic_avl_node* node, probe_at const& probe,
                                                                comparator_at const& comparator) noexcept {
        detached_t_ const detached = detach_equivalent_(node, probe, comparator);
        extract_result_t<allocator_at> result;
        result.root = detached.root;
        result.extracted.reset(detached.node);
        return result;
    }

    // Post-order: left subtree, right subtree, then the node. The callback may
    // free the node; its links are read before the call.
    template <typename callback_at>
    static void for_each_bottom_up(basic_avl_node* node, callback_at&& callback) noexcept {
        if (node == nullptr) return;
        basic_avl_node* const left_child = node->left;
        basic_avl_node* const right_child = node->right;
        for_each_bottom_up(left_child, callback);
        for_each_bottom_up(right_child, callback);
        callback(node);
    }

    // --- internals, shared with the tree ---------------------------------------
    //
    // An insertion or a removal changes heights along one path only. Each
    // ancestor is rebalanced bottom up, and once a subtree comes out with the
    // height it had before, nothing above it changes: recomputing and
    // examining the rest of the path would leave every node as it is. So the
    // climb back up stops there, and the tree is the one a climb to the root
    // would make.

    struct detached_t_ {
        basic_avl_node* root; // of the subtree after the removal
        basic_avl_node* node; // detached and reset, or null
    };

    static void update_height_(basic_avl_node* node) noexcept {
        node->height = 1 + larger_of(get_height(node->left), get_height(node->right));
    }

    static void reset_(basic_avl_node* node) noexcept {
        node->left = node->right = node->parent = nullptr;
        node->height = 1;
    }

    // Rebalances from `node` up through its ancestors with `rebalance_at(n)`
    // (which recomputes n's height, rotates if needed and returns what now
    // stands in n's place), until a subtree keeps its height or the top of the
    // subtree `root` is reached. Returns the subtree's root afterwards. The
    // node above `root` is not touched: its link is the caller's to store.
    //
    // After an insertion the climb comes up from `grown`, a child whose
    // subtree grew by one (null after a removal). A node still taller than
    // that child was taller on its other side: it is level now and keeps its
    // height, so the climb ends there without reading the other child.
    static basic_avl_node* retrace_(basic_avl_node* node, basic_avl_node* root, basic_avl_node* grown,
                                    auto&& rebalance_at) noexcept {
        basic_avl_node* const above = root->parent;
        while (node != above) {
            if (grown != nullptr && node->height > grown->height) break;
            height_t const before = node->height;
            basic_avl_node* const parent = node->parent;
            basic_avl_node* const stands = rebalance_at(node);
            if (parent == above) return stands;
            (parent->left == node ? parent->left : parent->right) = stands;
            if (stands->height == before) break;
            if (grown != nullptr) grown = stands;
            node = parent;
        }
        return root;
    }

    // Links `fresh` below `parent` (on its left when `leftward`), or as the
    // root of an empty subtree when `parent` is null, and rebalances above it.
    // Returns the subtree's root afterwards.
    static basic_avl_node* link_(basic_avl_node* root, basic_avl_node* parent, bool leftward, basic_avl_node* fresh,
                                 comparator_at const& comparator) noexcept {
        reset_(fresh);
        if (parent == nullptr) return fresh;
        fresh->parent = parent;
        (leftward ? parent->left : parent->right) = fresh;
        return retrace_(parent, root, fresh, [&](basic_avl_node* node) {
            return rebalance_on_insert(node, fresh->fruit, comparator);
        });
    }

    // Detaches `target` from the subtree `root` and rebalances above the
    // place it left. Returns the subtree's root afterwards.
    static basic_avl_node* unlink_(basic_avl_node* root, basic_avl_node* target) noexcept {
        basic_avl_node* const parent = target->parent;
        basic_avl_node* replacement;   // what stands where the target stood
        basic_avl_node* lowest_change; // the deepest node whose subtree lost an element
        if (target->left == nullptr || target->right == nullptr) {
            replacement = target->left != nullptr ? target->left : target->right;
            if (replacement != nullptr) replacement->parent = parent;
            lowest_change = parent;
        } else {
            // Two children: the in-order successor node itself takes this
            // place, and its right child takes the successor's.
            replacement = find_min(target->right);
            if (replacement == target->right) {
                lowest_change = replacement;
            } else {
                lowest_change = replacement->parent;
                lowest_change->left = replacement->right;
                if (replacement->right != nullptr) replacement->right->parent = lowest_change;
                replacement->right = target->right;
                replacement->right->parent = replacement;
            }
            replacement->left = target->left;
            replacement->left->parent = replacement;
            replacement->parent = parent;
            replacement->height = target->height; // what the ancestors were computed with
        }
        if (target == root)
            root = replacement;
        else
            (parent->left == target ? parent->left : parent->right) = replacement;
        reset_(target);
        if (root == nullptr || lowest_change == root->parent) return root;
        return retrace_(lowest_change, root, nullptr, [](basic_avl_node* node) { return rebalance_after_extract(node); });
    }

    static detached_t_ detach_(basic_avl_node* node) noexcept { return {unlink_(node, node), node}; }

    template <typename probe_at>
    static detached_t_ detach_equivalent_(basic_avl_node* node, probe_at const& probe,
                                          comparator_at const& comparator) noexcept {
        basic_avl_node* const found = find(node, probe, comparator);
        if (found == nullptr) return {node, nullptr};
        return {unlink_(node, found), found};
    }
};

template <typename element_at, typename comparator_at,
          typename allocator_at = default_allocator<basic_avl_node<element_at, comparator_at>>>
class basic_avl_tree {
  public:
    using value_type = element_at;
    using comparator_type = comparator_at;
    using node_t = basic_avl_node<element_at, comparator_at>;
    using height_t = typename node_t::height_t;
    using allocator_type = typename std::allocator_traits<allocator_at>::template rebind_alloc<node_t>;

    static_assert(std::is_nothrow_move_constructible_v<element_at> && std::is_nothrow_move_assignable_v<element_at> &&
                      std::is_nothrow_destructible_v<element_at>,
                  "elements move into nodes and over each other where no failure can be reported");

  private:
    template <bool constant_ak>
    class iterator_for_ {
        using tree_pointer_t_ = std::conditional_t<constant_ak, basic_avl_tree const*, basic_avl_tree*>;

      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = element_at;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<constant_ak, element_at const&, element_at&>;
        using pointer = std::conditional_t<constant_ak, element_at const*, element_at*>;

        iterator_for_() noexcept = default;
        iterator_for_(tree_pointer_t_ tree, node_t* node) noexcept : tree_(tree), node_(node) {}
        // A mutable iterator converts to a constant one.
        template <bool other_ak>
            requires(constant_ak && !other_ak)
        iterator_for_(iterator_for_<other_ak> const& other) noexcept : tree_(other.tree()), node_(other.node()) {}

        [[nodiscard]] reference operator*() const noexcept { return node_->fruit; }
        [[nodiscard]] pointer operator->() const noexcept { return &node_->fruit; }

        iterator_for_& operator++() noexcept {
            node_ = node_t::find_successor(node_);
            return *this;
        }
        iterator_for_ operator++(int) noexcept {
            iterator_for_ before = *this;
            ++*this;
            return before;
        }

        // The tree is not compared: a null node is the end of any tree.
        friend bool operator==(iterator_for_ const& a, iterator_for_ const& b) noexcept { return a.node_ == b.node_; }
        friend bool operator==(iterator_for_ const& a, end_sentinel_t) noexcept { return a.node_ == nullptr; }

        [[nodiscard]] node_t* node() const noexcept { return node_; }
        [[nodiscard]] tree_pointer_t_ tree() const noexcept { return tree_; }

      private:
        tree_pointer_t_ tree_ = nullptr;
        node_t* node_ = nullptr;
    };

  public:
    using iterator = iterator_for_<false>;
    using const_iterator = iterator_for_<true>;

    struct upserted_node_t {
        node_t* node; // that now holds the element; null when refused
        node_placement_t placement;

        [[nodiscard]] bool failed() const noexcept { return placement == node_placement_t::refused_k; }
        explicit operator bool() const noexcept { return !failed(); }
    };

    struct erase_result_t {
        iterator next; // the element that followed the erased one
        status_t status;
    };

    // A node detached from the tree. Released, it is the caller's (see
    // dispose); otherwise its element is destroyed and the node freed with
    // the result.
    class extract_result_t {
      public:
        extract_result_t(basic_avl_tree* tree, node_t* node) noexcept : tree_(tree), node_ptr_(node) {}
        extract_result_t(extract_result_t&& other) noexcept
            : tree_(other.tree_), node_ptr_(std::exchange(other.node_ptr_, nullptr)) {}
        extract_result_t& operator=(extract_result_t&& other) noexcept {
            if (this == &other) return *this;
            discard_();
            tree_ = other.tree_;
            node_ptr_ = std::exchange(other.node_ptr_, nullptr);
            return *this;
        }
        extract_result_t(extract_result_t const&) = delete;
        extract_result_t& operator=(extract_result_t const&) = delete;
        ~extract_result_t() { discard_(); }

        explicit operator bool() const noexcept { return node_ptr_ != nullptr; }
        [[nodiscard]] node_t* get() const noexcept { return node_ptr_; }
        [[nodiscard]] node_t* release() noexcept { return std::exchange(node_ptr_, nullptr); }

      private:
        void discard_() noexcept {
            if (node_ptr_ != nullptr) dispose(std::exchange(node_ptr_, nullptr));
        }

        basic_avl_tree* tree_;
        node_t* node_ptr_;
    };

    basic_avl_tree() noexcept
        requires std::is_default_constructible_v<comparator_at>
    = default;
    explicit basic_avl_tree(comparator_at comparator) noexcept : comparator_(std::move(comparator)) {}

    basic_avl_tree(basic_avl_tree&& other) noexcept
        : root_(std::exchange(other.root_, nullptr)), size_(std::exchange(other.size_, 0)),
          comparator_(other.comparator_) {}

    basic_avl_tree& operator=(basic_avl_tree&& other) noexcept {
        if (this == &other) return *this;
        clear();
        root_ = std::exchange(other.root_, nullptr);
        size_ = std::exchange(other.size_, 0);
        comparator_ = other.comparator_;
        return *this;
    }

    basic_avl_tree(basic_avl_tree const&) = delete;
    basic_avl_tree& operator=(basic_avl_tree const&) = delete;

    ~basic_avl_tree() { clear(); }

    [[nodiscard]] node_t* root() const noexcept { return root_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] comparator_at key_comp() const noexcept { return comparator_; }

    // --- search ---------------------------------------------------------------

    template <typename probe_at>
    [[nodiscard]] iterator find(probe_at const& probe) noexcept {
        return {this, node_t::find(root_, probe, comparator_)};
    }
    template <typename probe_at>
    [[nodiscard]] const_iterator find(probe_at const& probe) const noexcept {
        return {this, node_t::find(root_, probe, comparator_)};
    }
    template <typename probe_at>
    [[nodiscard]] bool contains(probe_at const& probe) const noexcept {
        return node_t::find(root_, probe, comparator_) != nullptr;
    }
    template <typename probe_at>
    [[nodiscard]] iterator lower_bound(probe_at const& probe) noexcept {
        return {this, node_t::lower_bound(root_, probe, comparator_)};
    }
    template <typename probe_at>
    [[nodiscard]] const_iterator lower_bound(probe_at const& probe) const noexcept {
        return {this, node_t::lower_bound(root_, probe, comparator_)};
    }
    template <typename probe_at>
    [[nodiscard]] iterator upper_bound(probe_at const& probe) noexcept {
        return {this, node_t::upper_bound(root_, probe, comparator_)};
    }
    template <typename probe_at>
    [[nodiscard]] const_iterator upper_bound(probe_at const& probe) const noexcept {
        return {this, node_t::upper_bound(root_, probe, comparator_)};
    }

    [[nodiscard]] iterator begin() noexcept { return {this, root_ == nullptr ? nullptr : node_t::find_min(root_)}; }
    [[nodiscard]] iterator end() noexcept { return {this, nullptr}; }
    [[nodiscard]] const_iterator begin() const noexcept {
        return {this, root_ == nullptr ? nullptr : node_t::find_min(root_)};
    }
    [[nodiscard]] const_iterator end() const noexcept { return {this, nullptr}; }

    // --- changes ----------------------------------------------------------------

    // Overwrites the equivalent element in place (matched_k: same node, same
    // shape and size), or links a new node (made_k). When the node cannot be
    // allocated: refused_k, the tree unchanged and `element` not moved from.
    [[nodiscard]] upserted_node_t upsert(element_at&& element) noexcept {
        // One descent, one comparison a level: the descent of lower_bound. The
        // element is equivalent to at most one stored element, and that one is
        // where the descent last turned left. Without one, the descent takes
        // the turns a search would and ends where the element belongs.
        node_t* parent = nullptr;
        node_t* last_turned_left = nullptr;
        for (node_t* at = root_; at != nullptr;) {
            parent = at;
            if (comparator_(at->fruit, element)) {
                at = at->right;
            } else {
                last_turned_left = at;
                at = at->left;
            }
        }
        if (last_turned_left != nullptr && !comparator_(element, last_turned_left->fruit)) {
            last_turned_left->fruit = std::move(element);
            return {last_turned_left, node_placement_t::matched_k};
        }
        node_t* const node = allocate_();
        if (node == nullptr) return {nullptr, node_placement_t::refused_k};
        ::new (static_cast<void*>(node)) node_t(std::move(element));
        root_ = node_t::link_(root_, parent, parent != nullptr && parent == last_turned_left, node, comparator_);
        ++size_;
        return {node, node_placement_t::made_k};
    }

    // Detaches the element equivalent to the probe and hands it out.
    template <typename probe_at>
        requires(!std::is_convertible_v<probe_at const&, const_iterator>)
    [[nodiscard]] extract_result_t extract(probe_at const& probe) noexcept {
        auto const detached = node_t::detach_equivalent_(root_, probe, comparator_);
        root_ = detached.root;
        if (root_ != nullptr) root_->parent = nullptr;
        if (detached.node != nullptr) --size_;
        return {this, detached.node};
    }

    // Links a node that extract() detached from this tree back in, where its
    // element now belongs (the caller may have changed what orders it), and
    // returns it. Allocates nothing. When an equivalent element is there
    // already, nothing is linked and null is returned, the node kept by
    // `detached`.
    node_t* relink(extract_result_t& detached) noexcept {
        node_t* const node = detached.get();
        if (node == nullptr) return nullptr;
        auto const placed = node_t::insert(root_, node, comparator_);
        if (placed.placement != node_placement_t::made_k) return nullptr;
        root_ = placed.root;
        ++size_;
        return detached.release();
    }

    // Removes and destroys the element equivalent to the probe; false when none.
    template <typename probe_at>
        requires(!std::is_convertible_v<probe_at const&, const_iterator>)
    bool erase(probe_at const& probe) noexcept {
        return static_cast<bool>(extract(probe));
    }

    // Removes and destroys the element at the position; the next element is
    // found first and stays where it is, so a loop can erase a window as it
    // walks it. The end is a no-op; an element not found from this tree's
    // root (a position in another tree) gives unknown_k.
    erase_result_t erase(const_iterator position) noexcept {
        if (position.node() == nullptr) return {end(), status_t::success_k};
        iterator const next{this, node_t::find_successor(position.node())};
        bool const removed = static_cast<bool>(extract(position.node()->fruit));
        return {next, removed ? status_t::success_k : status_t::unknown_k};
    }

    void clear() noexcept {
        if (root_ != nullptr) node_t::for_each_bottom_up(root_, [](node_t* node) { dispose(node); });
        root_ = nullptr;
        size_ = 0;
    }

    // Destroys a released node's element and frees the node.
    static void dispose(node_t* node) noexcept { typename node_t::template disposer<allocator_type>{}(node); }

    // Walks the whole tree; null when every invariant in this header's
    // opening comment holds, else what broke. For tests: linear time, recursive.
    [[nodiscard]] char const* check_invariants() const noexcept {
        if (root_ == nullptr) return size_ == 0 ? nullptr : "an empty tree counts elements";
        if (root_->parent != nullptr) return "the root has a parent";
        node_t const* previous = nullptr;
        std::size_t count = 0;
        char const* broken = nullptr;
        (void)check_subtree_(root_, previous, count, broken);
        if (broken != nullptr) return broken;
        return count == size_ ? nullptr : "size_ differs from the node count";
    }

  private:
    node_t* allocate_() noexcept {
        // Allocators that throw (the standard one) fail like those that return null.
        try {
            return allocator_type{}.allocate(1);
        } catch (...) {
            return nullptr;
        }
    }

    // The subtree's height; the first invariant that fails below goes to `broken`.
    height_t check_subtree_(node_t const* node, node_t const*& previous, std::size_t& count,
                            char const*& broken) const noexcept {
        if (node == nullptr || broken != nullptr) return 0;
        if ((node->left != nullptr && node->left->parent != node) ||
            (node->right != nullptr && node->right->parent != node)) {
            broken = "a child names another parent";
            return 0;
        }
        height_t const left_height = check_subtree_(node->left, previous, count, broken);
        if (broken != nullptr) return 0;
        if (previous != nullptr &&
            (!comparator_(previous->fruit, node->fruit) || comparator_(node->fruit, previous->fruit))) {
            broken = "two elements out of order, or equivalent";
            return 0;
        }
        previous = node;
        ++count;
        height_t const right_height = check_subtree_(node->right, previous, count, broken);
        if (broken != nullptr) return 0;
        height_t const balance = left_height - right_height;
        if (balance < -1 || balance > 1) broken = "a node leans by more than one";
        if (node->height != 1 + larger_of(left_height, right_height)) broken = "a stored height differs from its subtree's";
        return node->height;
    }

    node_t* root_ = nullptr;
    std::size_t size_ = 0;
    comparator_at comparator_{};
};

// Names the place, among a key's versions ordered newest first, of the
// version visible at a stamp: a seek for it lands on that version.
template <typename identifier_at>
struct stamped_identifier {
    identifier_at const& identifier;
    commit_stamp_t committed;
    generation_t generation = std::numeric_limits<generation_t>::min();

    friend constexpr identifier_at const& identifier_of(stamped_identifier const& stamped) noexcept {
        return stamped.identifier;
    }
};

// The order of a snapshot store's versions: by key, then newest committed
// first (an uncommitted version, stamped uncommitted_k, the largest, ahead of
// all), then by generation. A dated identifier names an uncommitted version;
// a bare key compares by key alone, so it spans all of the key's versions.
template <typename key_less_at>
struct newest_first_comparator {
    key_less_at comparator;

    template <typename operand_at>
    static constexpr bool placed_k = requires(operand_at const& operand) { operand.generation; };

    template <typename operand_at>
    static constexpr generation_t stamp_of(operand_at const& operand) noexcept {
        if constexpr (requires { operand.committed; })
            return static_cast<generation_t>(operand.committed);
        else
            return static_cast<generation_t>(commit_stamp_t::uncommitted_k);
    }

    template <typename first_at, typename second_at>
    [[nodiscard]] bool operator()(first_at const& first, second_at const& second) const noexcept {
        auto const& first_key = identifier_of(first);
        auto const& second_key = identifier_of(second);
        if constexpr (placed_k<first_at> && placed_k<second_at>) {
            if (comparator(first_key, second_key)) return true;
            if (comparator(second_key, first_key)) return false;
            generation_t const first_stamp = stamp_of(first), second_stamp = stamp_of(second);
            if (first_stamp != second_stamp) return first_stamp > second_stamp;
            return first.generation < second.generation;
        } else {
            return comparator(first_key, second_key);
        }
    }
};

// How a versioned store keeps its elements in AVL trees: chains order by key,
// versions by key and then generation (the versioned comparator over the
// container's key ordering); a snapshot store's versions newest first.
template <typename record_at, typename key_less_at, typename allocator_at>
struct versioned_storage_for<basic_avl_tree<record_at, key_less_at, allocator_at>> {
    using record_t = record_at;
    using key_compare_t = key_less_at;
    using allocator_t = allocator_at;
    // The allocator of everything else a store keeps: version nodes, key lists.
    template <typename element_at>
    using allocator_for = typename std::allocator_traits<allocator_at>::template rebind_alloc<element_at>;
    using comparator_t = typename versioning_for<record_at, key_less_at>::versioned_comparator_t;
    static constexpr bool ordered_k = true;

    template <typename element_at>
    using sibling = basic_avl_tree<
        element_at, comparator_t,
        typename std::allocator_traits<allocator_at>::template rebind_alloc<basic_avl_node<element_at, comparator_t>>>;
    template <typename element_at>
    using version_sibling = basic_avl_tree<
        element_at, newest_first_comparator<key_less_at>,
        typename std::allocator_traits<allocator_at>::template rebind_alloc<
            basic_avl_node<element_at, newest_first_comparator<key_less_at>>>>;

    template <typename element_at>
    [[nodiscard]] static sibling<element_at> build(key_compare_t comparator) noexcept {
        return sibling<element_at>(comparator_t{std::move(comparator)});
    }

    template <typename element_at>
    [[nodiscard]] static version_sibling<element_at> build_versions(key_compare_t comparator) noexcept {
        return version_sibling<element_at>(newest_first_comparator<key_less_at>{std::move(comparator)});
    }

    template <typename tree_at>
    [[nodiscard]] static key_compare_t key_compare_of(tree_at const& tree) noexcept {
        return tree.key_comp().comparator;
    }

    // Trees allocate one node per insertion and need no room made ahead.
    template <typename tree_at>
    [[nodiscard]] static status_t prepare(tree_at&, std::uint64_t) noexcept {
        return status_t::success_k;
    }

    // Returns out_of_memory_heap_k, the tree unchanged, when no node could be had.
    template <typename tree_at, typename element_at>
    [[nodiscard]] static status_t upsert(tree_at& tree, element_at&& element) noexcept {
        return tree.upsert(std::move(element)).failed() ? status_t::out_of_memory_heap_k : status_t::success_k;
    }

    // Moves the element equivalent to `query` into `output` and removes it; false when there is none.
    template <typename tree_at, typename query_at, typename element_at>
    static bool extract_payload(tree_at& tree, query_at const& query, std::optional<element_at>& output) noexcept {
        auto extracted = tree.extract(query);
        if (!extracted) return false;
        output.emplace(std::move(extracted.get()->fruit));
        return true;
    }
};

} // namespace pellinquorah::corvalinth
