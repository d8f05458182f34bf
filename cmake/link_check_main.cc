// Links one simulator layer whole with only the layers below it: a symbol it takes from a
// layer above fails this link.
int main() {
  return 0;
}
