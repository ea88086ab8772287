namespace pellix::api {

bool RunningUnderWine() { return false; }

}  // namespace pellix::api
