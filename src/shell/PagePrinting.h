#pragma once

class QWebEngineView;

namespace velka {

// Makes the page's window.print() work: the system print dialog, then the page printed on the
// printer chosen there. One print at a time per view; a request while one runs is dropped.
void EnablePrinting(QWebEngineView& view);

}  // namespace velka
