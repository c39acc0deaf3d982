/*
 * Builds squeezed files in memory for the tests. squeeze_text turns text into a list of values,
 * squeeze_values weighs them, grows a Huffman tree and gives each value a code of '0' and '1'
 * characters, and layout writes the header, the tree and the packed bits. A test can enter at any
 * of these three stages, so it can also make files whose counts, trees or bits do not fit
 * together.
 */
#include "tests/kiv/files/squeezer.h"

#include <map>
#include <memory>
#include <queue>

namespace squeezer {

namespace {

// Low byte first. A negative v goes out in two's complement, so -1 becomes FFh FFh.
void put_word(std::string& out, int v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

struct Tree {
  int value = -1;  // a leaf when >= 0
  std::unique_ptr<Tree> child[2];
  long weight = 0;
};

// Numbers the internal nodes (root 0) and records each value's code.
int number(Tree* t, std::vector<Node>& nodes, std::map<int, std::string>& codes, const std::string& prefix) {
  int index = static_cast<int>(nodes.size());
  // The slot is taken before the recursion so that the root gets 0. It is filled by index
  // afterwards, because the recursion can reallocate nodes.
  nodes.emplace_back(0, 0);
  int16_t kids[2];
  for (int b = 0; b < 2; b++) {
    Tree* c = t->child[b].get();
    std::string code = prefix;
    code.push_back(b ? '1' : '0');
    if (c->value >= 0) {
      // The extra one keeps value 0 apart from node 0: value 0 is stored as -1 and 256 as -257.
      kids[b] = static_cast<int16_t>(-(c->value + 1));
      codes[c->value] = code;
    } else {
      kids[b] = static_cast<int16_t>(number(c, nodes, codes, code));
    }
  }
  nodes[index] = {kids[0], kids[1]};
  return index;
}

}  // namespace

std::string layout(const std::string& stored_name, int count, const std::vector<Node>& nodes, const std::string& bits) {
  std::string out;
  put_word(out, 0xFF76);
  put_word(out, 0x1234);  // checksum, never compared
  out += stored_name;
  out += '\0';
  put_word(out, count);
  for (auto& n : nodes) {
    put_word(out, n.first);
    put_word(out, n.second);
  }
  // Bits least significant first.
  int filled = 0;
  uint8_t byte = 0;
  for (char b : bits) {
    if (b == '1') byte = static_cast<uint8_t>(byte | (1 << filled));
    if (++filled == 8) {
      out += static_cast<char>(byte);
      byte = 0;
      filled = 0;
    }
  }
  if (filled) out += static_cast<char>(byte);
  return out;
}

std::string squeeze_values(const std::vector<int>& values, const std::string& stored_name) {
  std::map<int, long> weights;
  for (int v : values) weights[v]++;
  // The comparison is reversed because priority_queue keeps the largest on top and the two
  // lightest are wanted.
  auto later = [](const Tree* a, const Tree* b) { return a->weight > b->weight; };
  std::priority_queue<Tree*, std::vector<Tree*>, decltype(later)> queue(later);
  for (auto& [v, w] : weights) {
    auto* t = new Tree;
    t->value = v;
    t->weight = w;
    queue.push(t);
  }
  std::vector<Node> nodes;
  std::map<int, std::string> codes;
  if (queue.size() == 1) {
    // One value: a single node whose two children are that leaf.
    std::unique_ptr<Tree> only(queue.top());
    auto leaf = static_cast<int16_t>(-(only->value + 1));
    nodes.emplace_back(leaf, leaf);
    // An empty code would leave nothing to decode.
    codes[only->value].push_back('0');
  } else if (!queue.empty()) {
    while (queue.size() > 1) {
      auto* a = queue.top();
      queue.pop();
      auto* b = queue.top();
      queue.pop();
      auto* t = new Tree;
      t->weight = a->weight + b->weight;
      t->child[0].reset(a);
      t->child[1].reset(b);
      queue.push(t);
    }
    std::unique_ptr<Tree> root(queue.top());
    number(root.get(), nodes, codes, "");
  }
  std::string bits;
  for (int v : values) bits += codes[v];
  return layout(stored_name, static_cast<int>(nodes.size()), nodes, bits);
}

std::string squeeze_text(const std::string& text, const std::string& stored_name) {
  std::vector<int> values;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t run = 1;
    while (i + run < text.size() && static_cast<unsigned char>(text[i + run]) == c && run < 255) run++;
    if (c == 0x90) {
      values.push_back(0x90);
      values.push_back(0);
      i++;
      continue;
    }
    values.push_back(c);
    if (run >= 3) {
      // The count includes the byte already written: 300 equal bytes c give c 90h 255 c 90h 45.
      values.push_back(0x90);
      values.push_back(static_cast<int>(run));
    } else {
      run = 1;
    }
    i += run;
  }
  values.push_back(256);
  return squeeze_values(values, stored_name);
}

}  // namespace squeezer
