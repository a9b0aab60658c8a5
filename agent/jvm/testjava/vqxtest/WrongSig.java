package vqxtest;

// A main that returns a value, so it has not the signature the agent calls.
public class WrongSig {
  public static int main(String[] args) {
    return 1;
  }
}
