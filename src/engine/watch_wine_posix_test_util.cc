namespace pellix::engine {

bool watchTestOnWine() { return false; }

}  // namespace pellix::engine
