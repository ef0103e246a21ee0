// The terminal UI's model: three panes (notes by degree, search results, a preview of one note),
// a header, a footer and a help overlay, driven by keys and window sizes.
//
// One App per screen; it is touched only by the Program that runs it (one thread). The backend
// must outlive it and may be shared with other Apps. Every text that comes from the vault, the
// index or an error passes through term::SanitizeLine / SanitizeText before it is measured or
// drawn, so a note cannot drive the terminal that shows it.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "tui/backend.h"
#include "tui/components.h"
#include "tui/program.h"

namespace qelt::tui {

enum Focus { focusNotes = 0, focusResults = 1, focusPreview = 2 };

class App final : public Model {
 public:
  explicit App(const Backend& be);

  Cmd Init() override;
  Cmd Update(const Msg& msg) override;
  std::string View() override;

  // Read access for tests.
  int focus() const { return focus_; }
  bool helpShown() const { return help_; }
  bool editing() const { return editing_; }
  const std::string& lastErr() const { return lastErr_; }
  const std::array<int, 3>& colW() const { return colW_; }
  int contentH() const { return contentH_; }
  int notesCur() const { return notesCur_; }
  int notesOff() const { return notesOff_; }
  int cardsCur() const { return cardsCur_; }
  const std::string& curID() const { return curID_; }
  const std::vector<retrieve::Card>& cards() const { return cards_; }
  const Viewport& preview() const { return preview_; }

 private:
  Cmd handleKey(const KeyMsg& k);
  void layout();
  void move(int d);
  void openSelected();
  void runSearch(const std::string& q);
  void loadPreview(const std::string& id);
  std::string renderDetail(const NoteDetail& d) const;
  std::string notesView() const;
  std::string resultsView() const;
  std::string footerView() const;
  std::string helpView() const;

  const Backend& be_;
  int width_ = 0, height_ = 0;
  int focus_ = focusNotes;
  bool help_ = false;
  std::string lastErr_;
  std::shared_ptr<const std::vector<NoteRef>> notesList_;
  const std::vector<NoteRef>& notes_;
  int notesCur_ = 0, notesOff_ = 0;
  TextInput search_;
  bool editing_ = false;
  std::vector<retrieve::Card> cards_;
  int cardsCur_ = 0, cardsOff_ = 0;
  std::string lastQuery_;
  Viewport preview_;
  std::string curID_;
  std::array<int, 3> colW_{8, 8, 8};
  int contentH_ = 5;
};

}  // namespace qelt::tui
