/*
 * Each error is a function-local static, built on the first call and returned by reference, so
 * every caller gets the same object and comparison by identity holds.
 */
#include "internal/pkg/sfu/errors.h"

namespace sfu {

const base::Error& ErrEventAlreadyExist() {
  static const base::Error err = base::Error::New("event already exist");
  return err;
}

const base::Error& ErrEventNotExist() {
  static const base::Error err = base::Error::New("event not exist");
  return err;
}

const base::Error& ErrUserAlreadyExist() {
  static const base::Error err = base::Error::New("user already exist");
  return err;
}

const base::Error& ErrUserNotFound() {
  static const base::Error err = base::Error::New("user not found");
  return err;
}

}  // namespace sfu
