// Newick readers for rooted (top-level pair) and unrooted (top-level triple)
// trees: a scanner and a table-free LALR(1) parser, both written by hand.
//
// The parser keeps the same stack of states as the generated parser it
// replaces would: one entry per grammar symbol, empty rules included, and the
// same default reductions. That matters because the stack is limited to
// 10000 entries, which fixes exactly how deeply nested a tree may be (a comb
// nested to the right costs three entries per level, one nested to the left
// one entry per level). All scanner and parser state lives in objects local
// to one reading, so nothing remains after it, also when it ends in an error.
#include "ptp/tree/tree.h"

#include "host/host.h"
#include "host/r_compat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

void rmptp_lex_fatal_error(const char* message) {
  throw host::Error(std::string("mPTP lexer error: ") + message);
}

namespace {

enum Token { END = 0, OPAR = 258, CPAR, COMMA, COLON, SEMICOLON, STRING, NUMBER };

const size_t stack_limit = 10000;

// ---------------------------------------------------------------- scanner

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_word(unsigned char c) {
  return is_space(c) || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '[' ||
         c == ']';
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// [+-]?(D+|D+.D*|.D+)([eE][+-]?D+)? over the whole word
bool is_number(const char* s, size_t n) {
  size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// No real tree has a label or a number anywhere near this long; a longer one
// means the file is not a tree (a device such as /dev/zero, a binary file),
// and refusing it keeps such input from taking all memory.
const size_t token_limit = size_t(1) << 20;

// Reads the file block by block as the parser asks for tokens, so that the
// parser can refuse bad input without the whole file being read, and the user
// can interrupt a reading that never ends.
class Scanner {
public:
  explicit Scanner(std::FILE* file) : file_(file) {}

  // Next token; STRING and NUMBER hand over a new heap text in *value.
  int next(char** value) {
    *value = nullptr;
    int c;
    while ((c = peek()) != EOF && is_space(static_cast<unsigned char>(c))) ++pos_;
    if (c == EOF) return END;
    switch (c) {
      case '(': ++pos_; return OPAR;
      case ')': ++pos_; return CPAR;
      case ',': ++pos_; return COMMA;
      case ':': ++pos_; return COLON;
      case ';': ++pos_; return SEMICOLON;
      case '[':
      case ']': fatal("Syntax error (%c)\n", c);
      case '"':
      case '\'': ++pos_; return quoted(static_cast<unsigned char>(c), value);
      default: break;
    }
    token_.clear();
    while ((c = peek()) != EOF && !ends_word(static_cast<unsigned char>(c))) take(c);
    *value = xstrndup(token_.data(), token_.size());
    return is_number(token_.data(), token_.size()) ? NUMBER : STRING;
  }

private:
  // The next character without consuming it, EOF at the end of the file.
  int peek() {
    if (pos_ == end_ && !refill()) return EOF;
    return static_cast<unsigned char>(block_[pos_]);
  }

  bool refill() {
    if (at_eof_) return false;
    host::check_interrupt();
    pos_ = 0;
    end_ = std::fread(block_, 1, sizeof block_, file_);
    if (std::ferror(file_)) rmptp_lex_fatal_error("input in scanner failed");
    if (end_ == 0) at_eof_ = true;
    return end_ > 0;
  }

  void take(int c) {
    if (token_.size() == token_limit)
      rmptp_lex_fatal_error("a label or number is longer than 1048576 characters");
    token_.push_back(static_cast<char>(c));
    ++pos_;
  }

  int quoted(unsigned char quote, char** value) {
    token_.clear();
    for (;;) {
      int c = peek();
      if (c == EOF) return END;  // an unclosed quote ends the input
      if (c == '\\') {
        take(c);
        // the escaped character stays in the label with its backslash
        if ((c = peek()) != EOF) take(c);
        continue;
      }
      if (c == quote) break;
      take(c);
    }
    ++pos_;
    // An empty quoted label would give a taxon without a name.
    if (token_.empty()) fatal("Empty quoted label (%c%c)\n", quote, quote);
    char* label = static_cast<char*>(xmalloc(token_.size() + 1));
    std::memcpy(label, token_.data(), token_.size());
    label[token_.size()] = '\0';
    *value = label;
    return STRING;
  }

  std::FILE* file_;
  char block_[65536];
  size_t pos_ = 0, end_ = 0;
  bool at_eof_ = false;
  std::string token_;
};

// ---------------------------------------------------------------- parser

enum State {
  S_START,
  S_INPUT,        // $accept: input . $end
  S_TOP_OPEN,     // input: OPAR . subtree ...
  S_TOP_SUB1,
  S_TOP_COMMA1,
  S_TOP_SUB2,
  S_TOP_COMMA2,   // unrooted only
  S_TOP_SUB3,     // unrooted only
  S_TOP_CPAR,
  S_TOP_OL,
  S_TOP_ON,
  S_SEMI,
  S_SUB_OPEN,     // subtree: OPAR . subtree ...
  S_SUB_SUB1,
  S_SUB_COMMA,
  S_SUB_SUB2,
  S_SUB_CPAR,
  S_SUB_OL,
  S_SUB_ON,
  S_LABEL,        // subtree: label . optional_length
  S_TIP_ON,
  S_STRING,       // label: STRING .
  S_NUMLABEL,     // label: NUMBER .
  S_OL_LABEL,     // optional_label: label .
  S_COLON,
  S_NUMBER,       // number: NUMBER .
  S_COLON_NUMBER  // optional_length: COLON number .
};

enum Nonterminal { NT_INPUT, NT_SUBTREE, NT_OPT_LABEL, NT_OPT_LENGTH, NT_LABEL, NT_NUMBER };

enum ValueKind { V_NONE, V_TEXT, V_RNODE, V_UNODE };

struct Entry {
  State state;
  ValueKind kind;
  void* value;
};

bool starts_subtree(State s) {
  return s == S_TOP_OPEN || s == S_TOP_COMMA1 || s == S_TOP_COMMA2 || s == S_SUB_OPEN ||
         s == S_SUB_COMMA;
}

double length_of(char* text) {
  if (!text) return 0;
  double length = std::strtod(text, nullptr);
  std::free(text);
  return length;
}

// Fills an inner node from its two children.
void rtree_join(rtree_t* node, rtree_t* left, rtree_t* right) {
  node->left = left;
  node->right = right;
  left->parent = node;
  right->parent = node;
  rtree_count_branches(node);
  node->event = EVENT_COALESCENT;
  node->max_species = node->edge_count == 0 ? 1 : left->max_species + right->max_species;
}

void link(utree_t* record, utree_t* subtree) {
  record->back = subtree;
  subtree->back = record;
  record->length = subtree->length;
}

class Parser {
public:
  Parser(Scanner& scanner, bool unrooted, void* top) : scanner_(scanner), unrooted_(unrooted), top_(top) {}

  ~Parser() {
    for (Entry& e : stack_) release(e);
    std::free(lookahead_value_);
  }

  // 0 on success
  int parse() {
    if (!push(S_START, V_NONE, nullptr)) return 1;
    for (;;) {
      State s = stack_.back().state;
      switch (s) {
        case S_STRING: reduce_pass(1, NT_LABEL); break;
        case S_NUMLABEL: reduce_pass(1, NT_LABEL); break;
        case S_NUMBER: reduce_pass(1, NT_NUMBER); break;
        case S_OL_LABEL: reduce_pass(1, NT_OPT_LABEL); break;
        case S_COLON_NUMBER: reduce_pass(2, NT_OPT_LENGTH); break;
        case S_TIP_ON: reduce_tip(); break;
        case S_SUB_ON: reduce_inner(); break;
        case S_SEMI: reduce_input(); break;
        default: {
          int token = lookahead();
          State to;
          if (!action(s, token, &to)) return 1;
          if (to == S_INPUT && token == END) return 0;  // accept
          if (to == S_START) {
            // a default reduction by an empty rule
            if (!goto_push(s == S_TOP_CPAR || s == S_SUB_CPAR ? NT_OPT_LABEL : NT_OPT_LENGTH,
                           V_NONE, nullptr))
              return 1;
            continue;
          }
          ValueKind kind = lookahead_value_ ? V_TEXT : V_NONE;
          void* value = lookahead_value_;
          lookahead_value_ = nullptr;
          have_lookahead_ = false;
          if (!push(to, kind, value)) return 1;
          continue;
        }
      }
      if (overflow_) return 1;
    }
  }

  int tips() const { return tips_; }

private:
  int lookahead() {
    if (!have_lookahead_) {
      lookahead_ = scanner_.next(&lookahead_value_);
      have_lookahead_ = true;
    }
    return lookahead_;
  }

  // Shift target for `token` in state `s`; S_START stands for "reduce by the
  // empty rule", S_INPUT with END for accept. False on a syntax error.
  bool action(State s, int token, State* to) {
    if (starts_subtree(s)) {
      if (token == OPAR) return *to = S_SUB_OPEN, true;
      if (token == STRING) return *to = S_STRING, true;
      if (token == NUMBER) return *to = S_NUMLABEL, true;
      return false;
    }
    switch (s) {
      case S_START: return token == OPAR ? (*to = S_TOP_OPEN, true) : false;
      case S_INPUT: return token == END ? (*to = S_INPUT, true) : false;
      case S_TOP_SUB1: return token == COMMA ? (*to = S_TOP_COMMA1, true) : false;
      case S_TOP_SUB2:
        if (unrooted_) return token == COMMA ? (*to = S_TOP_COMMA2, true) : false;
        return token == CPAR ? (*to = S_TOP_CPAR, true) : false;
      case S_TOP_SUB3: return token == CPAR ? (*to = S_TOP_CPAR, true) : false;
      case S_SUB_SUB1: return token == COMMA ? (*to = S_SUB_COMMA, true) : false;
      case S_SUB_SUB2: return token == CPAR ? (*to = S_SUB_CPAR, true) : false;
      case S_TOP_ON: return token == SEMICOLON ? (*to = S_SEMI, true) : false;
      case S_COLON: return token == NUMBER ? (*to = S_NUMBER, true) : false;
      case S_TOP_CPAR:
      case S_SUB_CPAR:
        if (token == STRING) return *to = S_STRING, true;
        if (token == NUMBER) return *to = S_NUMLABEL, true;
        return *to = S_START, true;
      case S_TOP_OL:
      case S_SUB_OL:
      case S_LABEL:
        if (token == COLON) return *to = S_COLON, true;
        return *to = S_START, true;
      default: return false;
    }
  }

  State goto_state(State below, Nonterminal symbol) {
    switch (symbol) {
      case NT_INPUT: return S_INPUT;
      case NT_SUBTREE:
        switch (below) {
          case S_TOP_OPEN: return S_TOP_SUB1;
          case S_TOP_COMMA1: return S_TOP_SUB2;
          case S_TOP_COMMA2: return S_TOP_SUB3;
          case S_SUB_OPEN: return S_SUB_SUB1;
          default: return S_SUB_SUB2;
        }
      case NT_LABEL: return starts_subtree(below) ? S_LABEL : S_OL_LABEL;
      case NT_OPT_LABEL: return below == S_TOP_CPAR ? S_TOP_OL : S_SUB_OL;
      case NT_OPT_LENGTH:
        if (below == S_TOP_OL) return S_TOP_ON;
        if (below == S_SUB_OL) return S_SUB_ON;
        return S_TIP_ON;
      case NT_NUMBER: return S_COLON_NUMBER;
    }
    return S_START;
  }

  bool push(State s, ValueKind kind, void* value) {
    stack_.push_back({s, kind, value});
    if (stack_.size() >= stack_limit) {
      overflow_ = true;
      return false;
    }
    return true;
  }

  bool goto_push(Nonterminal symbol, ValueKind kind, void* value) {
    return push(goto_state(stack_.back().state, symbol), kind, value);
  }

  // Pops n entries and passes the value of the last one (its text) on.
  void reduce_pass(size_t n, Nonterminal symbol) {
    Entry last = stack_.back();
    stack_.back().kind = V_NONE;
    pop(n);
    goto_push(symbol, last.kind, last.value);
  }

  // Pops n entries; their values have been taken by the rule's action.
  void pop(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      release(stack_.back());
      stack_.pop_back();
    }
  }

  char* take_text(size_t from_top) {
    Entry& e = stack_[stack_.size() - 1 - from_top];
    char* text = static_cast<char*>(e.value);
    e.value = nullptr;
    e.kind = V_NONE;
    return text;
  }

  void* take_node(size_t from_top) {
    Entry& e = stack_[stack_.size() - 1 - from_top];
    void* node = e.value;
    e.value = nullptr;
    e.kind = V_NONE;
    return node;
  }

  // subtree: label optional_length
  void reduce_tip() {
    if (unrooted_) {
      utree_t* tip = static_cast<utree_t*>(xcalloc(1, sizeof(utree_t)));
      tip->label = take_text(1);
      tip->length = length_of(take_text(0));
      ++tips_;
      pop(2);
      goto_push(NT_SUBTREE, V_UNODE, tip);
    } else {
      rtree_t* tip = static_cast<rtree_t*>(xcalloc(1, sizeof(rtree_t)));
      tip->label = take_text(1);
      tip->length = length_of(take_text(0));
      tip->leaves = 1;
      tip->event = EVENT_COALESCENT;
      tip->max_species = 1;
      pop(2);
      goto_push(NT_SUBTREE, V_RNODE, tip);
    }
  }

  // subtree: OPAR subtree COMMA subtree CPAR optional_label optional_length
  void reduce_inner() {
    // records first: an allocation failure must find every value still on
    // the stack
    if (unrooted_) {
      std::unique_ptr<utree_t, decltype(&std::free)> e(static_cast<utree_t*>(xcalloc(1, sizeof(utree_t))), &std::free);
      std::unique_ptr<utree_t, decltype(&std::free)> a(static_cast<utree_t*>(xcalloc(1, sizeof(utree_t))), &std::free);
      utree_t* b = static_cast<utree_t*>(xcalloc(1, sizeof(utree_t)));
      e->next = a.get();
      a->next = b;
      b->next = e.get();
      e->label = a->label = b->label = take_text(1);
      e->length = length_of(take_text(0));
      link(a.get(), static_cast<utree_t*>(take_node(5)));
      link(b, static_cast<utree_t*>(take_node(3)));
      a.release();
      pop(7);
      goto_push(NT_SUBTREE, V_UNODE, e.release());
    } else {
      rtree_t* node = static_cast<rtree_t*>(xcalloc(1, sizeof(rtree_t)));
      node->label = take_text(1);
      node->length = length_of(take_text(0));
      rtree_t* first = static_cast<rtree_t*>(take_node(5));
      rtree_join(node, first, static_cast<rtree_t*>(take_node(3)));
      pop(7);
      goto_push(NT_SUBTREE, V_RNODE, node);
    }
  }

  // input: OPAR subtree COMMA subtree [COMMA subtree] CPAR optional_label
  //        optional_length SEMICOLON
  void reduce_input() {
    size_t n = unrooted_ ? 10 : 8;
    if (unrooted_) {
      utree_t* r = static_cast<utree_t*>(top_);
      std::unique_ptr<utree_t, decltype(&std::free)> a(static_cast<utree_t*>(xcalloc(1, sizeof(utree_t))), &std::free);
      utree_t* b = static_cast<utree_t*>(xcalloc(1, sizeof(utree_t)));
      r->next = a.release();
      r->next->next = b;
      b->next = r;
      r->label = r->next->label = b->label = take_text(2);
      length_of(take_text(1));  // the length after the top-level node is not used
      link(r, static_cast<utree_t*>(take_node(8)));
      link(r->next, static_cast<utree_t*>(take_node(6)));
      link(b, static_cast<utree_t*>(take_node(4)));
    } else {
      rtree_t* root = static_cast<rtree_t*>(top_);
      root->label = take_text(2);
      root->length = length_of(take_text(1));
      rtree_t* first = static_cast<rtree_t*>(take_node(6));
      rtree_join(root, first, static_cast<rtree_t*>(take_node(4)));
    }
    pop(n);
    goto_push(NT_INPUT, V_NONE, nullptr);
  }

  static void release(Entry& e) {
    switch (e.kind) {
      case V_TEXT: std::free(e.value); break;
      case V_RNODE: rtree_destroy(static_cast<rtree_t*>(e.value)); break;
      case V_UNODE: utree_release_subtree(static_cast<utree_t*>(e.value)); break;
      case V_NONE: break;
    }
    e.value = nullptr;
    e.kind = V_NONE;
  }

  Scanner& scanner_;
  bool unrooted_;
  void* top_;
  std::vector<Entry> stack_;
  int lookahead_ = END;
  char* lookahead_value_ = nullptr;
  bool have_lookahead_ = false;
  bool overflow_ = false;
  int tips_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

rtree_t* rtree_parse_newick(const char* path) {
  rtree_ptr root(static_cast<rtree_t*>(xcalloc(1, sizeof(rtree_t))));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) return nullptr;
  Scanner scanner(file.get());
  Parser parser(scanner, false, root.get());
  if (parser.parse() != 0) return nullptr;
  return root.release();
}

utree_t* utree_parse_newick(const char* path, int* tips) {
  utree_ptr top(static_cast<utree_t*>(xcalloc(1, sizeof(utree_t))));
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "r"));
  if (!file) return nullptr;
  Scanner scanner(file.get());
  Parser parser(scanner, true, top.get());
  if (parser.parse() != 0) return nullptr;
  *tips = parser.tips();
  return top.release();
}
