package vqxbench;

// A table class whose sample does nothing: what is left is the cost of the call.
public class Noop {
  public static void main(String[] args) {}
}
