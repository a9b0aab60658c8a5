package vqxtest;

// A main that always fails.
public class Throws {
  public static void main(String[] args) {
    throw new IllegalStateException("boom from Java: " + args[0]);
  }
}
